# Shared by the end-to-end scripts: a private X server with a window manager,
# the program started in a folder of its own, and polling helpers. Sourced.
#   x_session_start WORKDIR     Xvfb + openbox; exports DISPLAY
#   program_start PROGRAM       starts PROGRAM in WORKDIR, sets app_pid
#   program_window              prints the main window's id once it is shown
#   program_close WINDOW        Alt+F4 through the window manager, then
#                               program_wait_exit
#   program_wait_exit           waits for the program; sets app_status
#   stripe_volume BLOCK VOLUME MEMBER...   cuts VOLUME into MEMBERs, block by block
#   add_images WINDOW PATH...   adds the PATHs through the open-file dialog
#   x_session_serve PID [MOUNT] ends PID (a server, nbdfuse) with the session,
#                               MOUNT unmounted first
#   seeded_ext4 TREE SIZE IMAGE an ext4 volume of files from the tests' seed
#   click_start WINDOW          clicks Start
#   close_end_dialog            waits for the join's end dialog, closes it

x_work=
xvfb_pid=
wm_pid=
app_pid=
app_status=

x_served_pids=()
x_served_mounts=()

x_session_cleanup() {
    local pid mount
    for mount in "${x_served_mounts[@]}"; do
        fusermount3 -u "$mount" 2>/dev/null || true
    done
    for pid in "${x_served_pids[@]}" "$app_pid" "$wm_pid" "$xvfb_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    [ -z "$x_work" ] || rm -rf "$x_work"
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Polls `$@` every tenth of a second until it succeeds; gives up after a
# minute, which only keeps a broken run from hanging.
wait_for() {
    wait_for_tenths 600 "$@"
}

# As wait_for, for at most $1 tenths of a second.
wait_for_tenths() {
    local tries=$1
    shift

    until "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

x_session_start() {
    x_work=$1
    trap x_session_cleanup EXIT
    # -displayfd picks a free display, so that tests running side by side
    # never meet on one.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$x_work/display" 2>"$x_work/xvfb.log" &
    xvfb_pid=$!
    wait_for test -s "$x_work/display" || fail "Xvfb did not start: $(cat "$x_work/xvfb.log")"
    export DISPLAY=":$(head -n1 "$x_work/display")"
    export HOME="$x_work"
    export XDG_RUNTIME_DIR="$x_work"
    unset XAUTHORITY

    # The startup command runs once openbox manages windows; a window mapped
    # any earlier may be lost to its start.
    openbox --sm-disable --startup "touch $x_work/wm-ready" >"$x_work/openbox.log" 2>&1 &
    wm_pid=$!
    wait_for test -e "$x_work/wm-ready" || fail "openbox did not start: $(cat "$x_work/openbox.log")"
}

program_start() {
    (cd "$x_work" && QT_QPA_PLATFORM=xcb exec "$1") >"$x_work/program.log" 2>&1 &
    app_pid=$!
}

program_window() {
    wait_for xdotool search --onlyvisible --name '^Quillomere$' ||
        fail "no window appeared; output: $(cat "$x_work/program.log")"
    xdotool search --onlyvisible --name '^Quillomere$' | head -n1
}

# Whether WINDOW is still shown.
window_shown() {
    xdotool search --onlyvisible --name '^Quillomere$' 2>/dev/null | grep -qx "$1"
}

program_close() {
    local window=$1 attempt
    # On a loaded X server the key press can reach the server before the
    # window manager has taken the focus it reported; a close it never saw
    # leaves the window shown and active, and is asked again. A program that
    # hid its window and goes on running still fails below.
    for attempt in 1 2 3; do
        xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4 2>/dev/null || true
        wait_for_tenths 100 sh -c "! kill -0 $app_pid" && break
        window_shown "$window" || break
        echo "the window still stands 10 s after Alt+F4 ($attempt)" >&2
    done
    program_wait_exit "$window"
}

program_wait_exit() {
    if ! wait_for sh -c "! kill -0 $app_pid"; then
        if [ -n "${1:-}" ] && window_shown "$1"; then
            echo "the window is still shown" >&2
        fi
        fail "the program did not end; output: $(cat "$x_work/program.log")"
    fi
    app_status=0
    wait "$app_pid" || app_status=$?
    app_pid=
}

stripe_volume() {
    perl -e '
        my ($block, $volume, @members) = @ARGV;
        open(my $in, "<:raw", $volume) or die "$volume: $!";
        my @out = map { open(my $fh, ">:raw", $_) or die "$_: $!"; $fh } @members;
        my ($i, $data) = (0, "");
        while (read($in, $data, $block)) { print { $out[$i++ % @out] } $data or die "write: $!"; }
        close($_) or die "close: $!" for @out;
    ' "$@"
}

add_images() {
    local window=$1 dialog names="" path
    shift
    # "Добавить" (add) stands at 321,88, 75 by 25, in the client area.
    xdotool windowactivate --sync "$window" mousemove --window "$window" 358 100 click 1
    wait_for xdotool search --onlyvisible --name '^Open existing file$' || fail "no open-file dialog"
    dialog=$(xdotool search --onlyvisible --name '^Open existing file$' | head -n1)
    xdotool windowactivate --sync "$dialog"
    # Several names in the file name field, each quoted, choose several files.
    for path in "$@"; do names+="\"$path\" "; done
    xdotool type --delay 20 "${names% }"
    xdotool key Return
    wait_for sh -c "! xdotool search --onlyvisible --name '^Open existing file\$'" ||
        fail "the open-file dialog stayed open"
}

x_session_serve() {
    x_served_pids+=("$1")
    [ -z "${2:-}" ] || x_served_mounts+=("$2")
}

seeded_ext4() {
    local tree=$1 size=$2 image=$3
    "$tree" - 8 "$x_work/stage"
    mke2fs -q -F -t ext4 -d "$x_work/stage" "$image" "$size"
}

click_start() {
    # "Начать слияние дисков" (start) stands at 252,201, 141 by 25.
    xdotool windowactivate --sync "$1" mousemove --window "$1" 322 213 click 1
}

close_end_dialog() {
    wait_for xdotool search --onlyvisible --name '^Quillomere — итог объединения$' ||
        fail "no end dialog; output: $(cat "$x_work/program.log")"
    xdotool key Return
    wait_for sh -c "! xdotool search --onlyvisible --name '^Quillomere — итог объединения\$'" ||
        fail "the end dialog stayed open"
}
