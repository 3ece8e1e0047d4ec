"""Where the adq32 package goes below an install prefix, as this interpreter
sees it. Prints three folders relative to their prefix, one a line:

  1. for PREFIX (the one configured);
  2. for /usr, where a distribution's own packages go (the .deb);
  3. for a private prefix, which no interpreter searches (PYTHONPATH needed).

For 1 and 2 the folder is one the interpreter searches by itself, when it
searches one below that prefix: on Debian PREFIX/local/... is not one, and
/usr/local gives lib/python3.X/dist-packages while /usr gives
lib/python3/dist-packages. A private prefix gets the version-independent
folder of that layout.
"""

import os
import site
import sys
import sysconfig


def folders(prefix):
    prefix = os.path.normpath(prefix)
    found = []
    for path in site.getsitepackages([prefix]):
        rel = os.path.relpath(path, prefix)
        if not rel.startswith(os.pardir) and not rel.startswith("local" + os.sep):
            found.append((rel, os.path.normpath(path)))
    return found


def searched(prefix):
    on_path = {os.path.normpath(p) for p in sys.path if p}
    for rel, path in folders(prefix):
        if path in on_path:
            return rel
    return None


def private(prefix):
    rels = [rel for rel, _ in folders(prefix)]
    for rel in rels:
        if rel == os.path.join("lib", "python3", "dist-packages"):
            return rel
    if rels:
        return rels[-1]
    path = sysconfig.get_path("purelib", "posix_prefix", {"base": prefix, "platbase": prefix})
    return os.path.relpath(path, prefix)


def main():
    prefix = sys.argv[1] if len(sys.argv) > 1 else "/usr/local"
    fallback = private("/nonexistent-prefix")
    print(searched(prefix) or fallback)
    print(searched("/usr") or fallback)
    print(fallback)


if __name__ == "__main__":
    main()
