"""The examples of the README and of docs/ work as written: every adcread
command of their shell blocks runs on the simulated card (the variable
MORVANTEPORTIO_LIBRARY names its library, so that an example written for
the real card runs too) and is accepted: done, or still recording after a
few seconds and then stopped by Ctrl-C, never refused. Each runs in a folder
of its own, given the files that earlier examples of its page made and that
it names (a recording to replay). Every Python block compiles; one that
reads a recording and needs neither the card nor the package (NumPy, say)
runs, on recordings adcread made under the names it reads.

Environment: ADCREAD, SIMULATED_LIBRARY."""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
ADCREAD = os.environ["ADCREAD"]
RUNS_AT_LEAST = 3.0  # seconds an example that records for longer is left to run


def shell_commands(page):
    """The adcread commands of the page's shell blocks, each as (its
    variables, its arguments), in order."""
    for block in re.findall(r"```(?:sh|bash)\n(.*?)```", page.read_text(), re.S):
        for line in block.replace("\\\n", " ").splitlines():
            command = line.split(" #")[0].strip()
            if command.startswith("#"):
                continue
            command = command.split("&&")[-1].strip()  # the last of a chain: the earlier ones set up
            words = shlex.split(command)
            variables = {}
            while words and re.fullmatch(r"[A-Z_][A-Z0-9_]*=.*", words[0]):
                name, value = words.pop(0).split("=", 1)
                variables[name] = value
            if words and Path(words[0]).name == "adcread":
                yield variables, words[1:]


def examples():
    for page in PAGES:
        commands = list(shell_commands(page))
        if commands:
            yield pytest.param(page, commands, id=str(page.relative_to(ROOT)))


@pytest.mark.parametrize("page, commands", examples())
def test_every_adcread_example_runs_on_the_simulated_card(page, commands, tmp_path):
    made = {}  # file name -> where an earlier example of the page made it
    for number, (variables, args) in enumerate(commands):
        folder = tmp_path / f"example-{number}"
        folder.mkdir()
        benches = re.findall(r"```toml\n(.*?)```", page.read_text(), re.S)
        if benches:  # the page's bench file, as its examples name it
            (folder / "bench.toml").write_text(benches[0])
        outputs = {args[i + 1] for i, word in enumerate(args[:-1]) if word in ("-o", "--output")}
        for name, path in made.items():
            if name not in outputs and any(name in word for word in args) or any(name in v for v in variables.values()):
                shutil.copy(path, folder / name)
        env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
        env.update(variables, MORVANTEPORTIO_LIBRARY=os.environ["SIMULATED_LIBRARY"])
        process = subprocess.Popen([ADCREAD, *args], cwd=folder, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            out, err = process.communicate(timeout=RUNS_AT_LEAST)
        except subprocess.TimeoutExpired:
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=60)
        said = f"{page.name}: adcread {' '.join(args)}\n{err[-2000:]}"
        assert process.returncode in (0, 128 + signal.SIGINT), said
        if process.returncode:
            assert "stopped by Ctrl-C" in err, said
        assert re.search(r"SIMULATED|simulated: YES", out + err), said  # the simulated card answered, and said so
        for path in folder.iterdir():
            made.setdefault(path.name, path)


def python_blocks():
    for page in PAGES:
        for number, block in enumerate(re.findall(r"```python\n(.*?)```", page.read_text(), re.S)):
            yield pytest.param(block, id=f"{page.relative_to(ROOT)} #{number + 1}")


@pytest.mark.parametrize("block", python_blocks())
def test_every_python_example_compiles(block):
    compile(block, "<example>", "exec")


RECORDING_NAME = re.compile(r"""["']([\w.-]+\.(csv|jsonl))["']""")
NEEDS_MORE = re.compile(r"\b(morvanteportio|pyvisa|Card)\b")  # a card, the package, a server: not run here


def simulated_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    env.update(MORVANTE_SIM_CONVERSION_US="0", MORVANTEPORTIO_LIBRARY=os.environ["SIMULATED_LIBRARY"])
    return env


def record(folder, name, form, bench=None):
    """A recording of the simulated card, as adcread writes it, under `name`:
    channel 1 gives no value (its dial file is missing: each reading waits
    0.1 s for it), so that the rows hold `nan` as a real run's may."""
    config = ["--config", str(bench)] if bench else []
    env = simulated_env()
    env["MORVANTE_SIM_CH1"] = "dial:no-such-file"
    done = subprocess.run([ADCREAD, "--simulate", "--readings", "3", "--count", "1", "--interval", "0",
                           "--format", form, "-o", name, *config], cwd=folder, env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def recording_readers():
    for page in PAGES:
        text = page.read_text()
        benches = re.findall(r"```toml\n(.*?)```", text, re.S)
        for number, block in enumerate(re.findall(r"```python\n(.*?)```", text, re.S)):
            names = dict(RECORDING_NAME.findall(block))
            if names and not NEEDS_MORE.search(block):
                yield pytest.param(block, names, benches[0] if benches else None,
                                   id=f"{page.relative_to(ROOT)} #{number + 1}")


@pytest.mark.parametrize("block, names, bench", recording_readers())
def test_a_python_example_that_reads_a_recording_reads_one_adcread_wrote(block, names, bench, tmp_path):
    """As the page shows it, on the page's bench file where it has one: the
    columns, comment lines and header of a real recording."""
    if bench is not None:
        (tmp_path / "bench.toml").write_text(bench)
    for name, form in names.items():
        record(tmp_path, name, form, "bench.toml" if bench is not None else None)
    ran = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0, f"{block}\n{ran.stderr[-2000:]}"


def test_some_python_example_reads_a_recording():
    """The test above has something to run: the recordings' page shows NumPy reading one."""
    assert any("recording-format.md" in p.id for p in recording_readers())


def masked(line):
    """A line with its numbers and its runs of blanks made one of each."""
    return re.sub(r"\d+", "9", " ".join(line.split()))


def table_row(line):
    """A row of adcread's table: its time and elapsed time masked, its volts as they are."""
    time, elapsed, *volts = line.split()
    return [masked(time), masked(elapsed), *volts]


def test_the_readmes_sample_output_is_what_the_main_job_prints():
    """The README shows the main job's table (adcread --simulate): its header,
    rows and closing line are those of a real run, the simulated card named
    where adcread names it, the volts those of the simulated card's bench."""
    text = (ROOT / "README.md").read_text()
    sample = re.search(r"The main job prints.*?```\n(.*?)```", text, re.S).group(1).splitlines()
    header, *rows, summary = [line for line in sample if line != "..."]
    run = subprocess.run([ADCREAD, "--simulate", "--readings", "3", "--interval", "0"],  # back to back: none skipped
                         env=simulated_env(), capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    real_header, *real_rows = run.stdout.splitlines()
    assert header.split() == real_header.split()
    assert rows and [table_row(row) for row in rows] == [table_row(row) for row in real_rows[:len(rows)]]
    assert masked(summary) == masked(run.stderr.splitlines()[-1])


def prose(text):
    """A page's text without its code blocks."""
    return re.sub(r"```.*?```", "", text, flags=re.S)


def pages_using_pyvisa_py_without_naming_its_package():
    return [page.name for page in PAGES if re.search(r"""ResourceManager\(['"]@py""", page.read_text())
            and "python3-pyvisa-py" not in page.read_text()]


def pages_reading_from_another_pc_without_listen():
    """adcserve listens on 127.0.0.1 alone unless told otherwise."""
    return [page.name for page in PAGES if re.search(r"another PC", page.read_text(), re.I)
            and "adcserve" in page.read_text() and "--listen" not in page.read_text()]


def lines_calling_a_split_of_1d_a_day():
    """--split-every 1d starts a part each 24 h of the run, not at midnight."""
    return [f"{page.name}: {line.strip()}" for page in PAGES for line in page.read_text().splitlines()
            if re.search(r"\b1d\b.*\b(a file a day|per day|daily|every day|each day)\b", line)]


def sentences_saying_sigrok_speaks_without_its_drivers():
    """sigrok reads only the instrument models its drivers list."""
    return [f"{page.name}: {sentence}" for page in PAGES
            for sentence in re.split(r"(?<=\.)\s", " ".join(prose(page.read_text()).split()))
            if "sigrok" in sentence and "driver" not in sentence]


def interval_options_without_the_cards_least_reading():
    """Where a user picks --interval: a conversion holds the real card's bus
    4 us at least, so a reading takes count x channels x 4 us or more."""
    rows = [f"{page.name}: {line[:60]}" for page in PAGES for line in page.read_text().splitlines()
            if line.startswith("| `--interval") and "4 µs" not in line]
    help_text = subprocess.run([ADCREAD, "--help"], capture_output=True, text=True, timeout=60).stdout
    interval_help = re.search(r"^ +--interval .*?(?=^ +--)", help_text, re.M | re.S).group(0)
    return rows + ([] if "4 us" in interval_help else ["adcread --help: --interval"])


def numpy_calls_in_the_text():
    """A NumPy call with its arguments belongs in a Python block, which the
    test above runs on a real recording; in the text it is never run."""
    return [f"{page.name}: {call}" for page in PAGES
            for call in re.findall(r"`numpy\.\w+\([^`)]+\)`", prose(page.read_text()))]


def pages_showing_the_live_view_only_with_a_display():
    """Without a display the live view opens no window; without --png it
    writes no picture either: a page that shows it shows that form too."""
    return [page.name for page in PAGES
            if re.search(r"```sh\n[^`]*morvanteportio live", page.read_text())
            and not re.search(r"```sh\n[^`]*morvanteportio live[^`\n]*--png", page.read_text())]


MISLEADING = {
    "a client of pyvisa's '@py' is told to install python3-pyvisa-py": pages_using_pyvisa_py_without_naming_its_package,
    "reading the card from another PC shows adcserve's --listen": pages_reading_from_another_pc_without_listen,
    "a split of 1d is not called a file a day": lines_calling_a_split_of_1d_a_day,
    "sigrok speaks the port's convention only through its drivers": sentences_saying_sigrok_speaks_without_its_drivers,
    "--interval comes with the real card's least time a reading": interval_options_without_the_cards_least_reading,
    "a NumPy call is shown where the test runs it": numpy_calls_in_the_text,
    "the live view is shown without a display too": pages_showing_the_live_view_only_with_a_display,
}


@pytest.mark.parametrize("found", MISLEADING.values(), ids=MISLEADING.keys())
def test_the_pages_say_nothing_misleading(found):
    assert not found()
