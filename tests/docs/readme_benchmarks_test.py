"""The README's benchmark table is evidence only if each figure can be traced: every row names the
benchmark that produced it (a Google Benchmark registered in bench/, or a program in bench/), and the
table says under what load it was measured.

usage: python3 tests/docs/readme_benchmarks_test.py SOURCE_DIR
"""

import pathlib
import re
import sys


def registered_benchmarks(bench: pathlib.Path) -> set:
    names = set()
    for source in bench.glob("*.cpp"):
        names.update(re.findall(r"BENCHMARK\((BM_\w+)\)", source.read_text()))
    return names


def table_rows(readme: str) -> list:
    """The rows of the table whose header begins "| figure | benchmark |"."""
    lines = readme.splitlines()
    for index, line in enumerate(lines):
        if line.startswith("| figure | benchmark |"):
            rows = []
            for row in lines[index + 2:]:
                if not row.startswith("|"):
                    break
                rows.append([cell.strip() for cell in row.strip("|").split("|")])
            return rows
    return []


def main() -> int:
    source = pathlib.Path(sys.argv[1])
    readme = (source / "README.md").read_text()
    benchmarks = registered_benchmarks(source / "bench")
    rows = table_rows(readme)
    problems = []
    if len(rows) < 10:
        problems.append(f"the benchmark table has {len(rows)} rows; is its header still '| figure | benchmark |'?")
    if not re.search(r"load (before|averages?)[^|\n]*\d+\.\d+", readme):
        problems.append("the table does not say the machine's load it was measured under")
    for row in rows:
        figure, named = row[0], row[1]
        names = re.findall(r"`([^`]+)`", named)
        if not names:
            problems.append(f"'{figure}' names no benchmark")
        for name in names:
            if name.startswith("BM_"):
                base = name.split("/")[0]
                if base not in benchmarks:
                    problems.append(f"'{figure}' names {name}, which no file in bench/ registers")
            elif name.startswith("bench/"):
                if not (source / name.split()[0]).is_file():
                    problems.append(f"'{figure}' names {name}, which is not in the repository")
            else:
                problems.append(f"'{figure}' names '{name}': neither a BM_ benchmark nor a bench/ program")
    for problem in problems:
        print(problem)
    print(f"{len(rows)} rows checked against {len(benchmarks)} registered benchmarks")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
