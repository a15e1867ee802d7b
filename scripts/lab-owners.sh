# Who owns each network lab of this machine (scripts/two-hosts, scripts/nat-lab), sourced by both. Labs of
# several checkouts may run at once; each lab's namespaces are "<prefix><id>-<host>", its id drawn so that
# no other lab holds it, and its record "$LAB_RECORDS/<prefix><id>" reads "<pid> <start time> <lab folder>"
# of the process that owns it. Namespaces belong to the whole machine, so their records do too (root's
# /run, not a user's runtime folder). A watchdog takes a lab down once its owner has ended, however it ended
# (a test killed at its time-out has no chance to), and a lab coming up removes labs of owners that ended
# without a watchdog's help. A lab without a record (of an older checkout) is never touched.
LAB_RECORDS=/run/vexa-labs

# A process's start time (clock ticks after boot): with its pid, it tells the process from a later one.
lab_started_at() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    # shellcheck disable=SC2086 # the fields after the name, split
    set -- $stat
    echo "${20}"
}

lab_alive() { [ -n "$1" ] && [ "$(lab_started_at "$1")" = "$2" ]; }

# Draws ids with the command $3 until one is free, records lab $2 under it as owned by process $4; prints
# the id. The record is made by a hard link, which exists whole or not at all: of two labs that drew one
# id, one has it.
lab_reserve() {
    local prefix=$1 lab=$2 draw=$3 owner=$4 start new id
    start=$(lab_started_at "$owner") || { echo "no process $owner to own the lab" >&2; return 1; }
    mkdir -p "$LAB_RECORDS"
    new=$(mktemp "$LAB_RECORDS/.new.XXXXXX")
    echo "$owner $start $lab" >"$new"
    for _ in $(seq 50); do
        id=$($draw)
        ln "$new" "$LAB_RECORDS/$prefix$id" 2>/dev/null || continue
        # Namespaces of that id without a record keep it taken.
        if compgen -G "/run/netns/$prefix$id-*" >/dev/null; then
            rm -f "$LAB_RECORDS/$prefix$id"
            continue
        fi
        rm -f "$new"
        echo "$id"
        return 0
    done
    rm -f "$new"
    echo "no free lab id" >&2
    return 1
}

lab_release() { rm -f "$LAB_RECORDS/$1$2"; }

# The folder recorded for lab $2 (of prefix $1).
lab_folder() {
    local _pid _start lab
    read -r _pid _start lab <"$LAB_RECORDS/$1$2" && echo "$lab"
}

# Keeps in lab folder $1 which folder goes with the lab when its owner ends without taking it down:
# VEXA_LAB_DISPOSABLE names it (the lab's folder or one holding it, made for this lab alone, as a test's
# temporary folder). A killed test has no chance to remove its folder, and its next run makes another.
lab_record_disposable() {
    local lab disposable=${VEXA_LAB_DISPOSABLE:-}
    [ -n "$disposable" ] || return 0
    lab=$(realpath -e "$1") && disposable=$(realpath -e "$disposable") || return 1
    # Never a shared one (/tmp, whose sticky bit says so) or one that does not hold the lab.
    if [ -k "$disposable" ] || [ "$disposable" = / ]; then
        echo "VEXA_LAB_DISPOSABLE: $disposable is shared" >&2
        return 1
    fi
    case "$lab/" in
        "$disposable"/*) echo "$disposable" >"$lab/disposable" ;;
        *) echo "VEXA_LAB_DISPOSABLE: $disposable does not hold $lab" >&2; return 1 ;;
    esac
}

# Takes down lab $2 (prefix $1) whose owner has ended, by "$3 <id> <folder>", and removes the folder
# recorded as disposable with it (where the folder is still that lab's).
lab_reap() {
    local prefix=$1 id=$2 take_down=$3 lab ours="" disposable=""
    lab=$(lab_folder "$prefix" "$id" 2>/dev/null) || return 0
    if [ "$(cat "$lab/id" 2>/dev/null)" = "$id" ]; then
        ours=1
        read -r disposable <"$lab/disposable" 2>/dev/null || disposable=""
    fi
    "$take_down" "$id" "$lab"
    if [ -n "$ours" ] && [ -n "$disposable" ]; then
        case "$lab/" in "$disposable"/*) rm -rf -- "$disposable" ;; esac
    fi
    return 0
}

# Takes down (lab_reap with "$2") each lab of prefix $1 whose owner has ended.
lab_sweep() {
    local prefix=$1 take_down=$2 record pid start lab
    for record in "$LAB_RECORDS/$prefix"*; do
        [ -f "$record" ] || continue
        read -r pid start lab <"$record" || continue
        lab_alive "$pid" "$start" && continue
        echo "removing lab ${record##*/} of $lab: its owner $pid has ended" >&2
        lab_reap "$prefix" "${record##*/"$prefix"}" "$take_down"
    done
}

# Starts the watchdog of lab $2 (prefix $1, folder $3, owner $4): once the owner has ended it runs
# "$5 reap <id>". It waits on a pidfd of the owner, which wakes it when the owner is gone. Its pid and
# start time go to $3/watchdog, for lab_unwatch.
lab_watch() {
    local prefix=$1 id=$2 lab=$3 owner=$4 script=$5 pid
    setsid /usr/bin/python3 -c '
import os, select, sys
owner, start = int(sys.argv[1]), sys.argv[2]
try:
    fd = os.pidfd_open(owner)
    # The pid may belong to a later process already.
    if open(f"/proc/{owner}/stat").read().rsplit(") ", 1)[1].split()[19] == start:
        select.select([fd], [], [])
except (OSError, IndexError):
    pass
os.execv(sys.argv[3], sys.argv[3:])' "$owner" "$(lab_started_at "$owner")" "$script" reap "$id" \
        </dev/null >/dev/null 2>&1 &
    pid=$!
    echo "$pid $(lab_started_at "$pid")" >"$lab/watchdog"
}

# Ends the watchdog of the lab in folder $1, unless this is it (a lab taken down by hand needs it no more).
lab_unwatch() {
    local pid start
    [ -f "$1/watchdog" ] || return 0
    read -r pid start <"$1/watchdog" || return 0
    [ "$pid" = $$ ] || ! lab_alive "$pid" "$start" || kill "$pid" 2>/dev/null || true
}
