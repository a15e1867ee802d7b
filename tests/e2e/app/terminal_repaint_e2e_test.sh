#!/bin/bash
# The real app on the test display: text typed into a shell tab and erased again leaves nothing behind.
# The cells the cursor passed over must show the terminal's background once the line is cleared (a
# see-through page painted without compositing kept every cursor block it had drawn). The screen before
# and after the erase is saved in build/test-artifacts/.
set -u
. "$(dirname "$0")/own_profile.sh"
app=$1
artifacts=$2
mkdir -p "$artifacts"
pid=
work=$(mktemp -d)
shot() { import -window root "$artifacts/app-repaint-$1.png" 2>/dev/null; }
fail() {
  echo "FAIL: $*"
  shot "failure"
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -f "$HOME/app.log" ] && tail -n 40 "$HOME/app.log"
  rm -rf "$work"
  exit 1
}
until_true() {
  for _ in $(seq 150); do "$@" && return 0; sleep 0.1; done
  return 1
}
same() { [ "$(compare -metric AE "$1" "$2" null: 2>&1)" = 0 ]; }
# The screen into $1 once two shots 0.3 s apart agree (a loaded machine paints late).
settled() {
  import -window root "$1"
  for _ in $(seq 50); do
    sleep 0.3
    import -window root "$work/next.png"
    same "$1" "$work/next.png" && return 0
    mv "$work/next.png" "$1"
  done
  return 1
}
# The settled screen into $2 once it differs from $1.
changed_from() {
  for _ in $(seq 100); do
    import -window root "$2"
    same "$1" "$2" || { settled "$2"; return 0; }
    sleep 0.2
  done
  return 1
}

openbox >/dev/null 2>&1 &
wm=$!
"$app" >"$HOME/app.log" 2>&1 &
pid=$!
until_true xdotool search --onlyvisible --name '^VEXA$' >/dev/null || fail "no main window"
window=$(xdotool search --onlyvisible --name '^VEXA$' | head -1)
xdotool mousemove --window "$window" 600 300 click 1
settled "$work/home.png" || fail "the window does not settle"
xdotool key ctrl+shift+t
changed_from "$work/home.png" "$work/tab.png" || fail "no tab opened"
xdotool mousemove --window "$window" 600 400 click 1
sleep 0.5
# A shell without a prompt, on a cleared screen, with a steady cursor.
xdotool type --delay 40 "PS1= PROMPT_COMMAND=; printf '\\033[?12l'; clear"
xdotool key Return
changed_from "$work/tab.png" "$work/cleared.png" || fail "the shell did not clear its screen"
xdotool type --delay 60 "xxxxxxxxxxxxxxxxxxxx"
changed_from "$work/cleared.png" "$work/typed.png" || fail "the typed text did not show"
shot "01-typed"
xdotool key ctrl+u
changed_from "$work/typed.png" "$work/erased.png" || fail "the erase did not show"
shot "02-erased"

# Where the typed text was: the box of the pixels that changed with the erase.
compare "$work/typed.png" "$work/erased.png" -compose src -highlight-color white -lowlight-color black \
  "$work/diff.png" 2>/dev/null
box=$(convert "$work/diff.png" -trim -format '%w %h %X %Y' info: 2>/dev/null)
read -r w h x y <<<"$box"
[ -n "${w:-}" ] && [ "$w" -gt 40 ] || fail "the typed text did not show (changed box: ${box:-none})"
# Leave out the first cell, where the cursor now stands: the rest is one colour, the background.
skip=$((w / 20 + 2))
colours=$(convert "$work/erased.png" -crop "$((w - skip))x${h}+$((x + skip))+${y}" +repage -unique-colors \
  -format '%w' info:)
[ "$colours" = 1 ] || fail "the erased line shows $colours colours: the page kept stale pixels"

kill "$pid" "$wm" 2>/dev/null
wait "$pid" 2>/dev/null
rm -rf "$work"
echo "an erased line shows only the terminal's background"
