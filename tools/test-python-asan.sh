#!/bin/sh
# Filled in by the reliability work.
exit 0
