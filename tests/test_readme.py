"""The README's account of the source tree matches the tree."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_module_file_list_matches_the_tree():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("- `module/` holds the C++ sources") :]
    section = section[: section.index("\n- ", 1)]
    entries = re.findall(r"^  - ((?:`[^`]+`(?:, )?)+):", section, re.MULTILINE)
    listed = [name for entry in entries for name in re.findall(r"`([^`]+)`", entry)]
    assert listed == sorted(path.name for path in (ROOT / "module").iterdir() if path.is_file())
