#!/usr/bin/env python3
"""Turns the outputs run_all.sh collected into bench/REPORT.md and the start-up chart."""
import datetime
import json
import math
import os
import re
import statistics
import subprocess

OUT = os.environ["MOX_OUT"]
REPORT = os.environ["MOX_REPORT"]
CHART = os.environ["MOX_CHART"]
QUICK = os.environ.get("MOX_QUICK") == "yes"
lines = []
missing = []


def text(name):
    try:
        with open(os.path.join(OUT, name + ".txt")) as f:
            return f.read()
    except OSError:
        return ""


def load_json(name):
    try:
        with open(os.path.join(OUT, name + ".json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def hyperfine_medians(name):
    """Command name -> median seconds, from hyperfine's JSON export."""
    data = load_json(name)
    if not data:
        return {}
    return {r["command"]: r["median"] for r in data["results"]}


UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def gb(name, bench, field="real_time"):
    """The median of a Google Benchmark result (seconds, or a counter's value)."""
    data = load_json(name)
    if not data:
        return None
    rows = [b for b in data["benchmarks"] if b.get("run_name", b["name"]) == bench]
    medians = [b for b in rows if b.get("aggregate_name") == "median"]
    rows = medians or [b for b in rows if b.get("run_type", "iteration") == "iteration"]
    if not rows:
        return None
    scale = UNITS[rows[0]["time_unit"]] if field in ("real_time", "cpu_time") else 1.0
    return statistics.median(b[field] * scale for b in rows)


def ms(seconds):
    return "–" if seconds is None else f"{seconds * 1e3:.2f} ms"


def us(seconds):
    return "–" if seconds is None else f"{seconds * 1e6:.3f} µs"


def ratio(a, b):
    return "–" if a is None or b is None or b == 0 else f"{a / b:.2f}"


def goal(ok):
    return "met" if ok else "NOT met"


def add(*new):
    lines.extend(new)


def where(name):
    """The step's processors and its load averages at start and end, as run_all.sh noted them."""
    try:
        with open(os.path.join(OUT, name + ".where")) as f:
            rows = {r[0]: r[1:] for r in (line.split() for line in f) if len(r) == 6}
    except OSError:
        return None
    if "start" not in rows:
        return None
    end = rows.get("end", rows["start"])
    return {"cores": rows["start"][1], "from": rows["start"][0], "to": end[0],
            "start": rows["start"][2], "end": end[2] if "end" in rows else "?"}


def conditions(*names):
    """The line under a table: for each step its figures came from, the processors it could use
    and the 1-minute load average when it began and when it ended."""
    parts = []
    for name in names:
        w = where(name)
        if not w:
            continue
        count = w["cores"] if w["cores"] == cores else f"{w['cores']} of {cores}"
        parts.append(f"`{name}` {count} cores, load {w['start']} → {w['end']} ({w['from']}–{w['to']} UTC)")
    if not parts:
        return "*Where it ran: not recorded for these steps.*"
    return "*Where it ran (processors the step could use; 1-minute load average at its start → end):* " + \
        "; ".join(parts) + "."


failed = [f for f in text("failed").split() if f]
cores = os.environ.get("MOX_CORES", "?")
# When the benchmarks ended and the load then (run_all.sh notes both), so a report written again
# from kept outputs still tells the run's own.
ended = text("ended").split()
now = " ".join(ended[:2]) + " UTC" if len(ended) >= 5 else \
    datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
load = ended[2:5] if len(ended) >= 5 else open("/proc/loadavg").read().split()[:3]
add("# Benchmark report",
    "",
    f"Written by `bench/run_all.sh{' --quick' if QUICK else ''}` on {now}: {cores} cores "
    f"({os.environ.get('MOX_CPU', 'unknown processor')}), load average at the end "
    f"{' '.join(load)}. Every ratio is set against a baseline measured in the same run; "
    "times are medians unless said otherwise. Under each table, the processors each of its steps "
    "could use and the load average at the start and end of that step: a figure taken while the "
    "machine was busy with other work reads higher than a quiet one. Generated: do not edit by hand.",
    "")
if failed:
    add(f"**Steps that failed in this run:** {', '.join(failed)} (their figures show as –).", "")

# --- start-up ---
def startup_sizes(name):
    """Size -> means in seconds of the host alone, with the loader and their difference, from
    one run of startup_bench.sh."""
    sizes = {}
    for size, block in re.findall(r"^(small|game): .*?\n(.*?)(?=^small: |^game: |\Z)", text(name), re.S | re.M):
        means = dict(re.findall(r"^(without loader|with loader|difference)\s+(-?[0-9.]+) ms", block, re.M))
        if len(means) == 3:
            sizes[size] = {k: float(v) / 1e3 for k, v in means.items()}
    return sizes


startup = text("startup")
sizes = startup_sizes("startup")
few = startup_sizes("startup_few").get("game")
few_where = where("startup_few")
few_cores = few_where["cores"] if few_where else "few"
# .symtab entries of each host, as startup_bench.sh counts them.
symbols = dict(re.findall(r"^(small|game): .*?\(\.symtab: (\d+) entries\)", startup, re.M))
symbols = [symbols["small"], symbols["game"]] if len(symbols) == 2 else []
grid = {"small_game": hyperfine_medians("small_game"), "big_bare": hyperfine_medians("big_bare")}
try:
    assets_mb = int(text("assets_bytes").strip()) / 1e6
except ValueError:
    assets_mb = None

add("## Start-up", "",
    "Whole process, the stand-in host alone (baseline) and with the loader preloaded "
    "(`bench/startup_bench.sh`, hyperfine, means), in a game folder whose main script quits at once.", "",
    "| host | bundle database | host alone | with loader | overhead | ratio | goal |",
    "|---|---|---|---|---|---|---|")
for size, label, db, limit in (("small", "small", "none", 5e-3), ("game", "big", "250,000 files", 30e-3)):
    s = sizes.get(size)
    if s:
        add(f"| {label} | {db} | {ms(s['without loader'])} | {ms(s['with loader'])} | "
            f"{ms(s['difference'])} | {ratio(s['with loader'], s['without loader'])} | "
            f"≤ {limit * 1e3:.0f} ms: {goal(s['difference'] <= limit)} |")
    else:
        add(f"| {label} | {db} | – | – | – | – | – |")
# The same game-scale start on two processors, against the host alone timed there too: the
# loader's start-up threads then take turns with the loading thread.
if few:
    add(f"| big, on {few_cores} processors only | 250,000 files | {ms(few['without loader'])} | "
        f"{ms(few['with loader'])} | {ms(few['difference'])} | {ratio(few['with loader'], few['without loader'])} | "
        f"≤ 30 ms: {goal(few['difference'] <= 30e-3)} |")
else:
    add(f"| big, on {few_cores} processors only | 250,000 files | – | – | – | – | – |")
add("", conditions("startup", "startup_few"), "")

host_alone = sizes.get("game", {}).get("without loader")
first_init = None
data = load_json("symbol_lookup")
if data:
    try:
        first_init = float(data["context"]["first_init_ms"]) / 1e3
    except (KeyError, ValueError):
        pass
map_only = gb("symbol_lookup", "BM_MapOnly")
init = gb("symbol_lookup", "BM_Init")
lookups = gb("symbol_lookup", "BM_StartupLookups")
absent = gb("symbol_lookup", "BM_AbsentName")
index = gb("bundle_db", "BM_IndexBuild")
plain_read = gb("bundle_db", "BM_ReadHeaderBytes")
boot = {}
for who, value in re.findall(r"^(host|loader) ([0-9.]+)$", text("bootstrap"), re.M):
    boot.setdefault(who, []).append(float(value) / 100)
boot_host = statistics.median(boot["host"]) if boot.get("host") else None
boot_loader = statistics.median(boot["loader"]) if boot.get("loader") else None
boot_added = None if boot_host is None or boot_loader is None else boot_loader - boot_host
add("Broken down, at game scale (505,854 symbols, 250,000 bundle entries); the ratio is the piece "
    "against the host's whole start-up alone (game size, above):", "",
    "| piece | time | baseline | ratio |", "|---|---|---|---|",
    f"| executable mapped and `.symtab` walked once, first time in the process (`symbol_lookup_bench` first_init_ms) | {ms(first_init)} | host start-up {ms(host_alone)} | {ratio(first_init, host_alone)} |",
    f"| executable read: mapping it and finding its sections (`BM_MapOnly`) | {ms(map_only)} | host start-up | {ratio(map_only, host_alone)} |",
    f"| the walk again, page cache warm (`BM_Init`) | {ms(init)} | host start-up | {ratio(init, host_alone)} |",
    f"| the 7 start-up symbol lookups after the walk (`BM_StartupLookups`) | {us(lookups)} | host start-up | {ratio(lookups, host_alone)} |",
    f"| a name outside the loader's list: one full walk (`BM_AbsentName`) | {ms(absent)} | host start-up | {ratio(absent, host_alone)} |",
    f"| bundle index build (`BM_IndexBuild`) | {ms(index)} | plain read of the 1,002 files: {ms(plain_read)} | {ratio(index, plain_read)} |",
    f"| bootstrap of a state: `Engine.new_state` + close, loader's share (mean of 100, empty base mod) | {us(boot_added)} | the host's own: {us(boot_host)} | {ratio(boot_loader, boot_host)} |",
    "", conditions("symbol_lookup", "bundle_db", "bootstrap"), "")

# The chart: overhead against the symbol count, one line per database size.
points = {}
if sizes.get("small"):
    points[("small", "none")] = sizes["small"]["difference"]
if sizes.get("game"):
    points[("big", "game")] = sizes["game"]["difference"]
for key, name in ((("small", "game"), "small_game"), (("big", "none"), "big_bare")):
    g = grid[name]
    if "host" in g and "loader" in g:
        points[key] = g["loader"] - g["host"]
add("| overhead (hyperfine medians for the two mixed corners) | no bundle database | 250,000 files"
    + (f" ({assets_mb:.1f} MB of assets)" if assets_mb else "") + " |", "|---|---|---|")
for label, host in (("small host", "small"), ("big host", "big")):
    count = f"{int(symbols[0 if host == 'small' else 1]):,}" if len(symbols) == 2 else "?"
    add(f"| {label} ({count} symbols) | {ms(points.get((host, 'none')))} | {ms(points.get((host, 'game')))} |")
add("", conditions("startup", "grid_small_game", "grid_big_bare"))
add("", f"![start-up overhead]({os.path.basename(CHART)})", "")
if len(points) == 4 and len(symbols) == 2:
    dat = os.path.join(OUT, "chart.dat")
    with open(dat, "w") as f:
        for host, count in (("small", symbols[0]), ("big", symbols[1])):
            f.write(f"{count} {points[(host, 'none')] * 1e3:.3f} {points[(host, 'game')] * 1e3:.3f}\n")
    db_label = f"250,000-file bundle database ({assets_mb:.0f} MB)" if assets_mb else "250,000-file bundle database"
    script = f"""
set terminal png size 900,560
set output '{CHART}'
set title 'Loader start-up overhead (with loader - host alone, ms)'
set xlabel "host's .symtab entries"
set ylabel 'overhead (ms)'
set logscale x
set format x '%.0f'
set xrange [2000:1500000]
set yrange [0:*]
set offsets 0, 0, graph 0.1, 0
set key top left
set grid
plot '{dat}' using 1:2 with linespoints lw 2 pt 7 title 'no bundle database', \\
     '{dat}' using 1:3 with linespoints lw 2 pt 5 title '{db_label}', \\
     '{dat}' using 1:2:(sprintf('%.1f', $2)) with labels offset 0,1 notitle, \\
     '{dat}' using 1:3:(sprintf('%.1f', $3)) with labels offset 0,1 notitle
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
else:
    missing.append("chart (a start-up corner is missing)")

# --- per frame and lua_call ---
add("## Per frame", "")
idle = hyperfine_medians("idle")
frames = int(text("frames").strip() or 0)
frame_host = frame_added = None
if len(idle) == 4 and frames > 1:
    frame_host = (idle["host_n"] - idle["host_1"]) / (frames - 1)
    frame_loader = (idle["loader_n"] - idle["loader_1"]) / (frames - 1)
    frame_added = frame_loader - frame_host
drain_empty = gb("event_queue", "BM_DrainEmpty")
drain_hash = gb("event_queue", "BM_DrainPending/10000")
drain_each = gb("frame_queues", "BM_DrainEachKind/10000")
plain_each = gb("frame_queues", "BM_PlainDelivery/10000")
add(f"Idle frames in the stand-in game (no `engine_update`, nothing pending): whole process at {frames:,} "
    "frames less the same at one frame, per frame; the host alone is the baseline.", "",
    "| figure | time | baseline | ratio | goal |", "|---|---|---|---|---|",
    f"| loader work in an idle frame | {us(frame_added)} | the host's own frame: {us(frame_host)} | "
    f"{ratio(None if frame_added is None else frame_added + frame_host, frame_host)} | "
    f"≤ 2 µs: {goal(frame_added is not None and frame_added <= 2e-6)} |",
    f"| drain of the four event queues, nothing pending (`BM_DrainEmpty`) | {us(drain_empty)} | – | – | |",
    f"| drain with 10,000 hash results pending (`BM_DrainPending/10000`) | {us(drain_hash)} | – | – | |",
    f"| drain with 10,000 pending of each of the four kinds (`BM_DrainEachKind/10000`) | {us(drain_each)} | "
    f"the same 40,000 deliveries from a plain vector: {us(plain_each)} | {ratio(drain_each, plain_each)} | |",
    "", conditions("idle", "event_queue", "frame_queues"), "")

# Starting background work and delivering its results, on the game thread
# (background_start_bench); the same benchmark built from an earlier tree, when run_all.sh was
# given one, as the baseline.
def background(name):
    """(kind, pending) -> (start median, delivery per result), medians of the rounds, seconds."""
    rounds = {}
    pattern = r"^(http|hash) (\d+) pending: start median ([0-9.]+) us, .*?; delivery ([0-9.]+) us per result"
    for kind, pending, start, delivery in re.findall(pattern, text(name), re.M):
        rounds.setdefault((kind, int(pending)), []).append((float(start) * 1e-6, float(delivery) * 1e-6))
    return {key: (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs))
            for key, runs in rounds.items()}


after = background("background_start")
before = background("background_before")
add("## Starting background work", "",
    "On the game thread, in a harness linking the loader's objects (`background_start_bench`): starting "
    "one HTTP request (`HTTPManager::LaunchHTTPRequest`, as `dohttpreq` after its arguments) or one "
    "background hash (`Util::RunAsyncHash`, as `file.FileHash` with a callback) while others are pending, "
    "and delivering one finished result besides its callback (drain time of the frames that delivered, "
    "over the results). Medians of three rounds. "
    + ("The baseline is the same benchmark built from the tree given as `MOX_BENCH_BEFORE`, run right after."
       if before else "No earlier tree was given (`MOX_BENCH_BEFORE`), so there is no baseline."), "",
    "| figure | pending | loader | baseline | ratio | goal |", "|---|---|---|---|---|---|")
limits = {("http", 0): 10e-6, ("hash", 0): 5e-6, ("http", 1): 1e-6, ("hash", 1): 1e-6}
labels = {("http", 0): "start one HTTP request", ("hash", 0): "start one background hash",
          ("http", 1): "deliver one HTTP result", ("hash", 1): "deliver one hash result"}
for kind in ("http", "hash"):
    for which in (0, 1):
        for pending in sorted({p for k, p in after if k == kind}):
            now_value = after[(kind, pending)][which]
            then = before.get((kind, pending))
            then_value = then[which] if then else None
            limit = limits[(kind, which)]
            add(f"| {labels[(kind, which)]} | {pending:,} | {us(now_value)} | {us(then_value)} | "
                f"{ratio(now_value, then_value)} | ≤ {limit * 1e6:g} µs: {goal(now_value <= limit)} |")
if not after:
    add("| starting background work | – | – | – | – | – |")
add("", conditions("background_start", "background_before"), "")

calls = {}
for who, value in re.findall(r"^(host|host_with_loader|loader) ([0-9.]+)$", text("lua_call"), re.M):
    calls.setdefault(who, []).append(float(value))
count = int(text("call_count").strip() or 0)
per = {k: statistics.median(v) / count for k, v in calls.items() if count}
call_added = per["loader"] - per["host"] if "loader" in per and "host" in per else None
add(f"## lua_call", "",
    f"A native add-on (`bench/lua_call_probe.cpp`) calls an empty Lua function {count:,} times in a row "
    "(CPU time in the process, median of the rounds); the host alone through its own `lua_call` is the baseline.", "",
    "| call | per call | ratio to the host alone | goal |", "|---|---|---|---|",
    f"| host alone, the host's `lua_call` | {us(per.get('host'))} | 1.00 | |",
    f"| with the loader, the host's own `lua_call` | {us(per.get('host_with_loader'))} | {ratio(per.get('host_with_loader'), per.get('host'))} | |",
    f"| with the loader, the loader's exported `lua_call` (detoured) | {us(per.get('loader'))} | {ratio(per.get('loader'), per.get('host'))} | "
    f"added {us(call_added)}, ≤ 1 µs: {goal(call_added is not None and call_added <= 1e-6)} |",
    "", conditions("lua_call"), "")

# --- detours ---
DETOURS = [
    ("has", "`DB:has` → `dsl::MainDB::script_has`"),
    *[(f"open{v}", f"`DB:open` variant {v} → its `try_open`") for v in range(1, 6)],
    ("parse_xml", "`Engine.parse_xml` → `dsl::xmlparse::node_from_xml`"),
    ("frame", "a frame → `Application::update`"),
    ("new_state", "`Engine.new_state` → `dsl::LuaInterface::newstate` and `dsl::MainDB::add_members`"),
    ("close_state", "`Engine.close_state` → the host's `lua_close`"),
]
# The loader's work in these detours is the point of them: it is not detour overhead.
STATE_WORK = {"new_state": "the loader's set-up of the state", "close_state": "the loader letting go of the state"}
runs = {}
for op, who, n, seconds, made in re.findall(r"^(\w+) (host|loader) (\d+) ([0-9.]+) (\d+)$", text("detours"), re.M):
    runs.setdefault((op, who), []).append((float(seconds) / int(n), int(made) / int(n)))
add("## Detours", "",
    "Each detoured host function called from Lua in a loop in the stand-in game (CPU time, median of the "
    "rounds): the host alone (undetoured) is the baseline, the same loop with the loader goes through the "
    "detour. A preloaded counter counts the loader's `mprotect` calls during the loop. Goal: at most 0.3 µs "
    "added and no protection change per call.", "",
    "| call | host alone | with the loader | added | ratio | `mprotect` per call | goal |",
    "|---|---|---|---|---|---|---|")
for op, label in DETOURS:
    host, loader = runs.get((op, "host")), runs.get((op, "loader"))
    if not host or not loader:
        add(f"| {label} | – | – | – | – | – | missing |")
        continue
    h = statistics.median(t for t, _ in host)
    l = statistics.median(t for t, _ in loader)
    changes = max(c for _, c in loader)
    quiet = changes == 0
    if op in STATE_WORK:
        verdict = f"no change: {goal(quiet)}; time: {STATE_WORK[op]}, not the detour"
    else:
        verdict = f"≤ 0.3 µs, no change: {goal(quiet and l - h <= 0.3e-6)}"
    add(f"| {label} | {us(h)} | {us(l)} | {us(l - h)} | {ratio(l, h)} | {changes:g} | {verdict} |")
add("", conditions("detours"))
direct = gb("detour_dispatch", "BM_Direct")
safe = gb("detour_dispatch", "BM_ThreadSafeDetour")
classic = gb("detour_dispatch", "BM_ClassicDetour")
safe_changes = gb("detour_dispatch", "BM_ThreadSafeDetour", "protection_changes")
classic_changes = gb("detour_dispatch", "BM_ClassicDetour", "protection_changes")
fmt = lambda c: "–" if c is None else f"{c:g}"
add("", "The mechanism alone (`detour_dispatch_bench`): a function called through a detour that takes "
    "itself out and calls it again, as the loader's detours do, against the plain call.", "",
    "| call | per call | added | ratio | `mprotect` per call |", "|---|---|---|---|---|",
    f"| plain call (baseline) | {us(direct)} | – | 1.00 | 0 |",
    f"| thread-safe detour (every detour now) | {us(safe)} | {us(None if safe is None or direct is None else safe - direct)} | "
    f"{ratio(safe, direct)} | {fmt(safe_changes)} |",
    f"| classic detour (the fallback) | {us(classic)} | {us(None if classic is None or direct is None else classic - direct)} | "
    f"{ratio(classic, direct)} | {fmt(classic_changes)} |",
    "", conditions("detour_dispatch"), "")

# --- XML, hashing, extraction ---
add("## XML tweaking", "")
xml = text("xml_tweak")
m = {k: re.search(p, xml) for k, p in {
    "files": r"^(\d+) files, ([0-9.]+) MB", "bare": r"bare Mini-XML parse\+serialise \(C\+\+\):\s+([0-9.]+)",
    "alone": r"the game alone, its own parse:\s+([0-9.]+)",
    "pass": r"pass-through BaseTweaker:\s+([0-9.]+)", "kept": r"XML-class BaseTweaker:\s+([0-9.]+)",
    "deleted": r"the same with delete\(\):\s+([0-9.]+)\n", "r": r"ratio added by the loader / bare Mini-XML:\s+([0-9.]+)",
    "rdel": r"the same with delete\(\):\s+([0-9.]+)\n(?=ratio game)", "rgame": r"ratio game with tweak / bare Mini-XML:\s+([0-9.]+)",
    "rown": r"ratio less the pass-through cost:\s+([0-9.]+)"}.items()}
if all(m.values()):
    bare_s, alone_s = float(m['bare'].group(1)), float(m['alone'].group(1))
    add(f"`xml_tweak_bench`, {m['files'].group(1)} engine-like files ({m['files'].group(2)} MB), CPU seconds, best of the runs. "
        "The engine parses every text itself after the tweak, with the loader or without it: what the loader adds is the game's "
        "time with it less the game alone on the same texts, and that is set against a bare Mini-XML parse and serialise in C++.", "",
        "| | seconds | added by the loader | ratio to bare Mini-XML |", "|---|---|---|---|",
        f"| bare Mini-XML parse and serialise (baseline) | {m['bare'].group(1)} | – | 1.00 |",
        f"| the game alone, its own parse of the texts | {m['alone'].group(1)} | – | – |",
        f"| loader, pass-through `BaseTweaker` | {m['pass'].group(1)} | {float(m['pass'].group(1)) - alone_s:.3f} | {(float(m['pass'].group(1)) - alone_s) / bare_s:.2f} |",
        f"| loader, `BaseTweaker` with the XML class | {m['kept'].group(1)} | {float(m['kept'].group(1)) - alone_s:.3f} | {m['r'].group(1)} (goal ≤ 2: {goal(float(m['r'].group(1)) <= 2)}) |",
        f"| the same with `delete()` | {m['deleted'].group(1)} | {float(m['deleted'].group(1)) - alone_s:.3f} | {m['rdel'].group(1)} |",
        f"| the game's whole time with the XML tweak, its own parse included | {m['kept'].group(1)} | – | {m['rgame'].group(1)} |",
        f"| XML class's own share (tweak less pass-through) | – | – | {m['rown'].group(1)} |", "",
        conditions("xml_tweak"), "")
else:
    add("`xml_tweak_bench` gave no result in this run:", "", "```", xml.strip()[-1500:], "```", "")

add("## XML class on adversarial texts", "")
bounds = text("xml_bounds")
size = re.search(r"^wide text: (\d+) bytes", bounds, re.M)
figures = re.findall(r"^(\w+)\s+([0-9.]+) ms$", bounds, re.M)
if size and figures:
    labels = {"wide": "one element with 100,000 attributes (refused before parsing)",
              "full_elements": "the same 100,000 attributes, 256 to an element (the most accepted)",
              "deep": "100,000 elements nested", "siblings": "100,000 siblings",
              "long_name": "one element with a 1.4 MB name"}
    add(f"`xml_bounds_bench`, in the stand-in game, CPU milliseconds inside Wren, best of the runs; the wide text is "
        f"{int(size.group(1)):,} bytes. The VM lock is held throughout and native code cannot be interrupted, so every "
        "figure has a goal of 100 ms.", "", "| text | operation | time | goal < 100 ms |", "|---|---|---|---|")
    for name, ms in figures:
        shape = next((k for k in labels if name.startswith(k + "_")), None)
        what, op = (labels[shape], name[len(shape) + 1:]) if shape else (name.replace("_", " "), "")
        add(f"| {what} | {op.replace('_', ' ')} | {float(ms):.3f} ms | {goal(float(ms) < 100)} |")
    add("", conditions("xml_bounds"), "")
else:
    add("`xml_bounds_bench` gave no result in this run:", "", "```", bounds.strip()[-1500:], "```", "")

add("## Asset opens while the game thread runs Wren", "")
opens = re.findall(r"^run \d+: (\S+) alone ([0-9.]+) ms, while tweaking ([0-9.]+) ms", text("asset_open"), re.M)
if opens:
    add("`asset_open_bench`: 4 engine loader threads open one asset 1,000 times each, alone and while the game thread "
        "spends a second in a Wren tweak; the threads' own time, medians of the runs.", "",
        "| asset | alone | while tweaking | ratio | goal |", "|---|---|---|---|---|")
    for name in dict.fromkeys(n for n, _, _ in opens):
        alone = statistics.median(float(a) for n, a, _ in opens if n == name)
        busy = statistics.median(float(b) for n, _, b in opens if n == name)
        add(f"| {name} | {alone:.2f} ms | {busy:.2f} ms | {busy / alone:.2f} | ≤ 2: {goal(busy / alone <= 2)} |")
    add("", conditions("asset_open"), "")
else:
    add("`asset_open_bench` gave no result in this run:", "", "```", text("asset_open").strip()[-1500:], "```", "")

add("## The framework's tweaks", "")
fw = text("framework_tweaks")
head = re.search(r"^text: (\d+) bytes, (\d+) loads per run, (\d+) runs", fw, re.M)
rows = re.findall(r"^  (\S.*?)\s+([0-9.]+)$", fw, re.M)
per = dict(rows)
if head and "1 tweak" in per and "100 tweaks" in per:
    one, hundred = float(per["1 tweak"]), float(per["100 tweaks"])
    add(f"`framework_tweak_bench`: the example framework's `Tweaks.apply` on one {int(head.group(1)):,}-byte engine-like file, "
        f"loaded {head.group(2)} times per run in the stand-in game (each tweak adds or changes one attribute), CPU time per load "
        f"as the game sees it (the engine's own parse included), median of {head.group(3)} runs; one tweak is the baseline.", "",
        "| tweaks of the file | per load | ratio to 1 tweak | goal |", "|---|---|---|---|")
    for label, value in rows:
        mark = f"≤ 3: {goal(float(value) / one <= 3)}" if label == "100 tweaks" else ""
        add(f"| {label} | {float(value):.3f} ms | {float(value) / one:.2f} | {mark} |")
    add("", conditions("framework_tweaks"), "")
else:
    add("`framework_tweak_bench` gave no result in this run:", "", "```", fw.strip()[-1500:], "```", "")

add("## The mods' load order on the Wren side", "")
order = text("mod_order")
figures = dict(re.findall(r"^  (0 mods|1,000 mods|10,000-mod chain)\s+([0-9.]+)\s+[+-][0-9.]+$", order, re.M))
if len(figures) == 3:
    none = float(figures["0 mods"])
    added = {k: float(v) - none for k, v in figures.items()}
    add("`mod_order_bench`: the first engine XML parse in the stand-in game with the example framework, whose Wren side "
        "then reads every `mod.txt` and orders the mods; CPU milliseconds of that parse, best of the runs (the chain once). "
        "The 1,000 mods have a name and a version each, two thirds a dependency (half of them with a version range, some "
        "a second one), every tenth an `after:`, every twentieth a `conflicts:`; no Wren code of their own.", "",
        "| mods | first XML parse | added by the mods | goal |", "|---|---|---|---|",
        f"| none (baseline) | {none:.2f} ms | – | |",
        f"| 1,000 | {float(figures['1,000 mods']):.2f} ms | {added['1,000 mods']:.2f} ms | ≤ 10 ms: {goal(added['1,000 mods'] <= 10)} |",
        f"| a chain of 10,000, each depending on the next | {float(figures['10,000-mod chain']):.2f} ms | "
        f"{added['10,000-mod chain']:.2f} ms | |", "", conditions("mod_order"), "")
else:
    add("`mod_order_bench` gave no result in this run:", "", "```", order.strip()[-1500:], "```", "")

add("## Directory hashing, extraction", "", "| figure | loader | baseline | ratio |", "|---|---|---|---|")
h = re.search(r"tree: (\d+) files, ([0-9.]+) MB", text("hashing"))
r = re.search(r"DirectoryHash ([0-9.]+) s \(([0-9]+) MB/s\), sha256sum ([0-9.]+) s \(([0-9]+) MB/s\), ratio ([0-9.]+), digests (\w+)", text("hashing"))
if h and r:
    add(f"| `file.DirectoryHash` of {h.group(2)} MB in {h.group(1)} files (`hashing_bench`, digests {r.group(6)}) | "
        f"{r.group(1)} s ({r.group(2)} MB/s) | `sha256sum`: {r.group(3)} s ({r.group(4)} MB/s) | {r.group(5)} |")
else:
    add("| directory hashing | – | – | – |")
u = re.search(r"ExtractZIPArchive: ([0-9.]+) s\s+Info-ZIP unzip: ([0-9.]+) s\s+ratio: ([0-9.]+)", text("unzip"))
add(f"| extraction of a 207 MiB, 4,000-file archive, fresh folder (`unzip_bench`, in-process) | "
    + (f"{u.group(1)} s | Info-ZIP `unzip`: {u.group(2)} s | {u.group(3)} |" if u else "– | – | – |"))
zinfo = re.search(r"archive: (\d+) bytes", text("zip_extraction"))
zsize = f"{int(zinfo.group(1)) / 2**20:.0f} MiB, 3,000-file" if zinfo else "3,000-file"
for name, label in (("zip_fresh", "fresh folder"), ("zip_existing", "over an existing tree")):
    z = hyperfine_medians(name)
    if "loader" in z and "unzip" in z:
        add(f"| extraction of a {zsize} archive made by `zip`, {label} (whole process, `zip_extract`) | "
            f"{z['loader']:.3f} s | Info-ZIP `unzip -o`: {z['unzip']:.3f} s | {z['loader'] / z['unzip']:.2f} |")
    else:
        add(f"| extraction, {label} | – | – | – |")
add("", conditions("hashing", "unzip", "zip_extraction"), "")

# --- throughputs ---
add("## Throughput", "", "| figure | loader | baseline | ratio |", "|---|---|---|---|")
for bench, label in (("BM_Recode32To64/real_time", "32-bit → 64-bit"), ("BM_Recode64To32/real_time", "64-bit → 32-bit")):
    v = gb("scriptdata", bench, "MB_per_s")
    add(f"| scriptdata recode of a 20 MB document, {label} (`scriptdata_bench`) | "
        + (f"{v:.1f} MB/s | – (no yardstick) | – |" if v else "– | – | – |"))
for arg, label in (("67108864", "one 64 MiB buffer"), ("40", "40-byte names")):
    a = gb("idstring", f"BM_Idstring/{arg}", "GB_per_s")
    b = gb("idstring", f"BM_StdHash/{arg}", "GB_per_s")
    add(f"| idstring hash, {label} (`idstring_bench`) | " + (f"{a:.2f} GB/s | C++ `std::hash`: {b:.2f} GB/s | {a / b:.2f} |" if a and b else "– | – | – |"))
add("", conditions("scriptdata", "idstring"), "")

# --- Wren ---
add("## Wren VM against the reference implementation and Lua 5.1", "")
wren_text = text("wren")
num = r"([0-9.]+|-)"
rows = re.findall(rf"^(\w+)\s+([0-9.]+)\s+{num}\s+{num}\s+{num}\s+{num}(.*)$", wren_text, re.M)
loads = re.findall(r"^load average at (start|end): (.*)$", wren_text, re.M)
if rows:
    when = ", ".join(f"{w} {v}" for w, v in loads) or "not noted"
    add("`wren_bench`: each program as a whole process (start-up included) on our VM's runner "
        "(`wren_run`), on the reference Wren 0.4.0 runner and, where the program has a Lua twin, "
        "on PUC Lua 5.1, the commands taking turns; median seconds of the runs. Every program "
        "prints a checksum and the row is marked when the runners' outputs differ. "
        f"Load average: {when}.", "",
        "| program | ours | reference | ours / reference | Lua 5.1 | ours / Lua |",
        "|---|---|---|---|---|---|")

    def cell(v, unit=""):
        return "–" if v == "-" else v + unit

    for name, w, rs, rr, ls, lr, note in rows:
        mark = note.strip() and " " + note.strip()
        add(f"| {name} | {w} s | {cell(rs, ' s')} | {cell(rr)}{mark} | {cell(ls, ' s')} | {cell(lr)} |")

    def geo(values):
        values = [float(v) for v in values if v != "-" and float(v) > 0]
        return f"{math.exp(statistics.mean(math.log(v) for v in values)):.2f}" if values else "–"

    add(f"| geometric mean | | | {geo(r[3] for r in rows)} | | {geo(r[5] for r in rows)} |", "")
    if any(r[0] == "strings" and r[2] == "-" for r in rows):
        add("`strings` is not run on the reference: its `List.join` is written in Wren and copies "
            "the text so far for every element, which takes minutes for the program's 200,000 parts.", "")
else:
    add("`wren_bench` gave no result in this run.", "")
add(conditions("wren"), "")

if missing:
    add(f"Not produced: {', '.join(missing)}.", "")
with open(REPORT, "w") as f:
    f.write("\n".join(lines).rstrip() + "\n")
