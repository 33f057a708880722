import pytest

from peers import peer


@pytest.fixture
def shadow(tmp_path, monkeypatch):
    """A folder without __init__.py on sys.path, as the project's own vina/ is once the working
    directory is there: it imports as an empty namespace package."""
    (tmp_path / "shadowpeer").mkdir()
    monkeypatch.syspath_prepend(str(tmp_path))
    return "shadowpeer"


@pytest.mark.parametrize("distribution, reason", [
    (None, "peer shadowpeer not installed"),
    ("pytest", "peer pytest: shadowpeer imports from ["),  # installed, but not what imports
])
def test_a_folder_is_never_taken_for_a_peer(shadow, distribution, reason):
    with pytest.raises(pytest.skip.Exception) as e:
        peer(shadow, distribution)
    assert str(e.value).startswith(reason)


def test_an_installed_peer_is_returned():
    assert peer("pytest") is pytest
