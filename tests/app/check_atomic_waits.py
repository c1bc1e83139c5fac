"""Keeps the standard library's waits built on atomic waits out of the
program.

In the Windows build (mingw-w64's libstdc++ 12, which has no futex) these
all wait on one pool of condition variables (bits/atomic_wait.h) where the
waiter compares the value before it takes the pool's mutex and the notifier
wakes without taking it: a wake-up between the two is lost and the waiter
sleeps for ever. std::stop_callback's destructor waits that way for a
callback running on another thread, which hung the animation's stop about
once in a hundred starts. The same holds for std::counting_semaphore and
std::binary_semaphore, std::latch, std::barrier, std::atomic<T>::wait and
std::atomic_flag::wait, and std::jthread / std::stop_token (including the
stop-token waits of std::condition_variable_any). The program waits with
std::mutex + std::condition_variable and a flag of its own instead.

    check_atomic_waits.py --sources ROOT
        every C/C++ source under ROOT's src, tools, tests, bench and fuzz,
        comments and string literals left out;
    check_atomic_waits.py --link NM EXE...
        the symbols of linked Windows executables.

The source check catches a name as it is written; it cannot tell an
atomic's wait() from a condition variable's when the type is out of sight,
so for member calls it only looks at names declared as atomics in the same
file. The link check is the reliable one: every use of the pool, inlined or
not, leaves the pool's static object
(std::__detail::__waiter_pool_base::_S_for(void const*)::__w) in the
executable, and the semaphore and stop-state functions keep their names. It
needs the executable's symbol table: an executable without symbols fails
the check instead of passing it.
"""
import re
import subprocess
import sys
from pathlib import Path

WHY = ("built on libstdc++'s atomic waits, which can lose a wake-up in the Windows build "
       "and hang the waiter for ever; wait with std::mutex + std::condition_variable and a flag")

# (pattern, what it is) over source text without comments and literals.
SOURCE_PATTERNS = [
    (r"#\s*include\s*<(stop_token|semaphore|latch|barrier)>", "the header <%s>"),
    (r"\bstop_callback\b", "std::stop_callback"),
    (r"\bstop_token\b", "std::stop_token"),
    (r"\bstop_source\b", "std::stop_source"),
    (r"\bjthread\b", "std::jthread (its stop token)"),
    (r"\b(counting_semaphore|binary_semaphore)\b", "std::%s"),
    (r"\bstd\s*::\s*(latch|barrier)\b", "std::%s"),
    (r"\batomic_(flag_)?(wait|notify_one|notify_all)(_explicit)?\b", "an atomic wait or notify"),
]
# Names declared as atomics, whose member wait/notify calls are atomic waits.
ATOMIC_DECL = re.compile(r"\b(?:std\s*::\s*)?(?:atomic\s*<[^;{}()]*>\s*&?\s*|atomic_\w+\s*(?:&\s*|\s+))(\w+)")
LINK_PATTERNS = [
    ("__waiter_pool", "the atomic-wait pool (std::atomic<T>::wait/notify, semaphores, latch, barrier)"),
    ("__atomic_semaphore", "a semaphore on atomic waits (std::counting_semaphore, stop callbacks)"),
    ("__atomic_wait_address", "an atomic wait"),
    ("__atomic_notify_address", "an atomic notify"),
    ("stop_callback", "std::stop_callback"),
    ("std::stop_token", "std::stop_token (std::jthread, stop callbacks)"),
    ("std::latch", "std::latch"),
    ("std::barrier", "std::barrier"),
]


def strip(text):
    """The text with comments and string and character literals blanked
    (newlines kept, so line numbers stay)."""
    out, i, n = [], 0, len(text)

    def blank(s):
        return re.sub(r"[^\n]", " ", s)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c == '"' and i > 0 and text[i - 1] == "R" and not (i > 1 and (text[i - 2].isalnum() or text[i - 2] == "_")):
            m = re.match(r'"([^()\\ ]{0,16})\(', text[i:])
            end = text.find(")%s\"" % m.group(1), i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j += 1
        else:
            out.append(c)
            i += 1
            continue
        out.append(blank(text[i:j]))
        i = j
    return "".join(out)


def check_sources(root):
    found = []
    files = [p for d in ("src", "tools", "tests", "bench", "fuzz") if (root / d).is_dir()
             for p in sorted((root / d).rglob("*")) if p.suffix in (".h", ".hpp", ".c", ".cc", ".cpp")]
    for path in files:
        text = strip(path.read_text(encoding="utf-8", errors="replace"))
        lines = text.splitlines()
        atomics = set(ATOMIC_DECL.findall(text))
        member = re.compile(r"\b(%s)\s*(?:\.|->)\s*(wait|notify_one|notify_all)\s*\(" %
                            "|".join(map(re.escape, sorted(atomics)))) if atomics else None
        for no, line in enumerate(lines, 1):
            for pattern, what in SOURCE_PATTERNS:
                m = re.search(pattern, line)
                if m:
                    found.append("%s:%d: %s" % (path.relative_to(root), no,
                                                what % m.group(1) if "%s" in what else what))
            m = member and member.search(line)
            if m:
                found.append("%s:%d: %s() of the atomic %s" % (path.relative_to(root), no, m.group(2),
                                                               m.group(1)))
    return len(files), found


def check_link(nm, exes):
    found = []
    for exe in exes:
        out = subprocess.run([nm, "-C", exe], capture_output=True, text=True).stdout
        symbols = out.splitlines()
        if len(symbols) < 100:
            found.append("%s: no symbol table to check (%d symbols); it must be linked unstripped"
                         % (exe, len(symbols)))
            continue
        for needle, what in LINK_PATTERNS:
            hits = [s.split(None, 2)[-1] for s in symbols if needle in s]
            if hits:
                named = [h for h in hits if not h.startswith(".")] or hits  # not section names
                found.append("%s: %s, e.g. %s" % (exe, what, named[0]))
    return len(exes), found


def main(argv):
    if len(argv) == 2 and argv[0] == "--sources":
        checked, found = check_sources(Path(argv[1]))
        kind = "source files"
    elif len(argv) >= 3 and argv[0] == "--link":
        checked, found = check_link(argv[1], argv[2:])
        kind = "executables"
    else:
        print(__doc__)
        return 2
    for f in found:
        print("FAIL:", f)
    if found:
        if any(": no symbol table" not in f for f in found):
            print("These are %s." % WHY)
        print("0 passed, 1 failed")
        return 1
    print("%d %s without atomic waits" % (checked, kind))
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
