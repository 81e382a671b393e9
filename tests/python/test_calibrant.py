"""Calibrants: `.D` files, explicit spacings, ring angles and the representation."""
import math
import pathlib

import pytest

import kestoral

D_FILES = [
    ("  4.16   # (100) reflection\n4.16 100 1 0 0\n# 3.0\n", [4.16, 4.16]),
    ("1.0\r\n3.0\r\n\r\n2.0", [3.0, 2.0, 1.0]),
    ("\u00a0\u30002.5\u2029\nnan\n-1.5\n0\ninf\n", [math.inf, 2.5]),
    ("1e1\n+.5\n5.\n", [10.0, 5.0, 0.5]),
]


@pytest.mark.parametrize("text, expected", D_FILES)
def test_d_file_contents(tmp_path, text, expected):
    path = tmp_path / "LaB6.D"
    path.write_bytes(text.encode())
    calibrant = kestoral.Calibrant.from_file(str(path))
    assert calibrant.d_spacings == expected
    assert calibrant.n_rings() == len(expected)
    assert calibrant.name == "LaB6"


D_FILE_ERRORS = [
    (b"# only comments\n\n0\n-2\n", "no d-spacing entries found in file"),
    (b"", "no d-spacing entries found in file"),
    (b"# a\n\n4,1569\n", "could not parse d-spacing on line 3: 4,1569"),
    (b"1.0\nabc # note\n", "could not parse d-spacing on line 2: abc # note"),
    ("\ufeff# comment\n1.0\n".encode(), "could not parse d-spacing on line 1: \ufeff# comment"),
    (b"x\ry\n", "could not parse d-spacing on line 1: x\ry"),
    (b"0x1p3\n", "could not parse d-spacing on line 1: 0x1p3"),
    (b"1.5\n\xff\n", "I/O error: stream did not contain valid UTF-8"),
    (b"4.0\n4.1\x00569 # note\n", "could not parse d-spacing on line 2: 4.1\x00569 # note"),
    # A line beyond 1 MiB is refused; the errors of the lines before it come first.
    (b"4.0\n" + b"x" * (1 << 20) + b"\r\n", "could not parse d-spacing on line 2: " + "x" * (1 << 20)),
    (b"4.0\n" + b"4" * ((1 << 20) + 1) + b"\n", "line 2 is too long"),
    (b"4.0\n" + b" " * ((1 << 20) + 1), "line 2 is too long"),
    (b"abc\n" + b"4" * ((1 << 20) + 1), "could not parse d-spacing on line 1: abc"),
    (b"\xff\nabc\n" + b"4" * ((1 << 20) + 1), "I/O error: stream did not contain valid UTF-8"),
]


@pytest.mark.parametrize("content, message", D_FILE_ERRORS)
def test_d_file_errors_are_os_errors(tmp_path, content, message):
    path = tmp_path / "bad.D"
    path.write_bytes(content)
    with pytest.raises(OSError) as caught:
        kestoral.Calibrant.from_file(str(path))
    assert type(caught.value) is OSError
    assert str(caught.value) == message


def test_unreadable_paths(tmp_path):
    with pytest.raises(OSError, match=r"^I/O error: No such file or directory \(os error 2\)$"):
        kestoral.Calibrant.from_file(str(tmp_path / "missing.D"))
    with pytest.raises(OSError, match=r"^I/O error: Is a directory \(os error 21\)$"):
        kestoral.Calibrant.from_file(str(tmp_path))
    with pytest.raises(TypeError) as caught:
        kestoral.Calibrant.from_file(pathlib.Path(tmp_path / "x.D"))
    assert caught.value.__notes__ == ["while processing 'path'"]


@pytest.mark.parametrize("file_name, name", [("CeO2.D", "CeO2"), (".D", ".D"), ("a.b.D", "a.b"), ("a.", "a")])
def test_name_is_the_file_stem(tmp_path, file_name, name):
    path = tmp_path / file_name
    path.write_text("3.0\n")
    calibrant = kestoral.Calibrant.from_file(str(path))
    assert calibrant.name == name
    assert repr(calibrant) == f'Calibrant(name="{name}", n_rings=1)'


def test_from_d_spacings_keeps_every_value_stably_sorted():
    zeros = kestoral.Calibrant.from_d_spacings("z", [0.0, 2, -0.0, 1.5, 0.0])
    assert [(v, math.copysign(1, v)) for v in zeros.d_spacings] == [(2.0, 1), (1.5, 1), (0.0, 1), (0.0, -1), (0.0, 1)]
    assert kestoral.Calibrant.from_d_spacings("n", [0.0, -2.0]).d_spacings == [0.0, -2.0]
    assert kestoral.Calibrant.from_d_spacings("e", []).n_rings() == 0
    with_nan = kestoral.Calibrant.from_d_spacings("nan", [1.0, math.nan, 3.0, 2.0])
    assert sorted(v for v in with_nan.d_spacings if not math.isnan(v)) == [1.0, 2.0, 3.0]
    assert sum(math.isnan(v) for v in with_nan.d_spacings) == 1
    listing = with_nan.d_spacings
    listing.clear()
    assert with_nan.n_rings() == 4  # a new list on every access


def test_two_theta_rad_is_bit_exact():
    d_spacings = [4.15690, 3.13550, 2.93937, 1.0e-3, 0.5]
    calibrant = kestoral.Calibrant.from_d_spacings("c", d_spacings)
    for lam in (1.0e-10, 0.7293e-10, 1.54056e-10):
        expected = []
        for d in sorted(d_spacings, reverse=True):
            x = (lam * 1e10) / (d + d)
            expected.append(2 * math.asin(x) if abs(x) <= 1 else None)
        assert calibrant.two_theta_rad(lam) == expected
    assert calibrant.two_theta_rad(1.0e-10)[-2:] == [math.pi, None]  # x is exactly 1, then beyond 1
    assert calibrant.two_theta_rad(0) == [0.0] * 5
    assert kestoral.Calibrant.from_d_spacings("i", [math.inf]).two_theta_rad(wavelength_m=1e-10) == [0.0]


@pytest.mark.parametrize("name, shown", [
    ('a"b\\c', r'"a\"b\\c"'),
    ("t\tr\rn\n0\0", r'"t\tr\rn\n0\0"'),
    ("\x7f\u00adé", r'"\u{7f}\u{ad}é"'),
])
def test_repr_escapes_the_name(name, shown):
    assert repr(kestoral.Calibrant.from_d_spacings(name, [1.0, 2.0])) == f"Calibrant(name={shown}, n_rings=2)"


@pytest.mark.parametrize("call, kind, argument", [
    (lambda: kestoral.Calibrant.from_d_spacings(1, []), TypeError, "name"),
    (lambda: kestoral.Calibrant.from_d_spacings("s", "123"), TypeError, "d_spacings"),
    (lambda: kestoral.Calibrant.from_d_spacings("s", [1.0, "x"]), TypeError, "d_spacings"),
    (lambda: kestoral.Calibrant.from_d_spacings("s", 3), TypeError, "d_spacings"),
    (lambda: kestoral.Calibrant.from_d_spacings("s", [1]).two_theta_rad(None), TypeError, "wavelength_m"),
])
def test_argument_errors(call, kind, argument):
    with pytest.raises(kind) as caught:
        call()
    assert caught.value.__notes__ == [f"while processing '{argument}'"]
