"""Unpacks the built wheel into a scratch folder and imports the module from it."""
import pathlib
import subprocess
import sys
import tempfile
import zipfile

wheels = sorted(pathlib.Path(sys.argv[1]).glob("kestoral-*.whl"))
if len(wheels) != 1:
    sys.exit(f"expected one wheel in {sys.argv[1]}, found {len(wheels)}")
with tempfile.TemporaryDirectory() as target:
    zipfile.ZipFile(wheels[0]).extractall(target)
    code = "import kestoral, sys; assert kestoral.__file__.startswith(sys.argv[1]); print('wheel ok:', kestoral.__file__)"
    subprocess.run([sys.executable, "-c", code, target], check=True, env={"PYTHONPATH": target, "PATH": "/usr/bin:/bin"})
