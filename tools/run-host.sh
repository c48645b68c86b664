#!/usr/bin/env bash
# Builds the library and runs the example host with the reference engine: a real observation
# recording is written into the observation pipe (10 blocks of 1024 bytes a second), and, when
# RTKLIB's str2str is installed, a local NTRIP caster on a free port serves the real SSR
# recording at its own pace (the hour of corrections in an hour, 294 bytes a second) and the
# host takes its corrections from it. The host prints one status line a second; --verbose
# prints every result line instead.
#
# PPP_HOST_FEED names another observation recording (empty: feed nothing); PPP_HOST_SSR another
# SSR recording (empty: no caster); PPP_HOST_SECONDS how long the service runs (0: until
# Ctrl-C). Extra arguments go to the host (see `build/tools/ppp_host --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${PPP_JOBS:-2}" --target ppp_host
feed=${PPP_HOST_FEED-tests/data/obs/rtklib_GMSD7_20121014.rtcm3}
ssr=${PPP_HOST_SSR-tests/data/ssr/cssrlib-data_idd2023229c.rtc}
ssr_rate=294 # bytes a second: 1,072,199 bytes over the recording's 3,650 s
args=(--seconds "${PPP_HOST_SECONDS:-10}")
if [ -n "$feed" ]; then args+=(--feed "$feed"); fi

caster_pid=
feeder_pid=
stop_caster() {
    if [ -n "$feeder_pid" ]; then kill "$feeder_pid" 2>/dev/null || true; fi
    if [ -n "$caster_pid" ]; then
        kill "$caster_pid" 2>/dev/null || true
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            kill -0 "$caster_pid" 2>/dev/null || break
            sleep 0.3
        done
        kill -KILL "$caster_pid" 2>/dev/null || true
        echo "run-host: local caster stopped"
    fi
    wait 2>/dev/null || true
    caster_pid= feeder_pid=
}
trap stop_caster EXIT

# True when something listens on the loopback port.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A loopback port nobody listens on.
free_port() {
    local port
    for _ in $(seq 50); do
        port=$((20000 + RANDOM % 40000))
        if ! listening "$port"; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# Writes the SSR recording into the caster's input at its own pace, from the start again at its
# end.
feed_ssr() {
    local port=$1 size blocks block
    size=$(stat -c %s "$ssr")
    blocks=$(((size + ssr_rate - 1) / ssr_rate))
    exec 3>"/dev/tcp/127.0.0.1/$port"
    while :; do
        for ((block = 0; block < blocks; block++)); do
            dd if="$ssr" bs="$ssr_rate" skip="$block" count=1 status=none >&3 || exit 0
            sleep 1
        done
    done
}

if [ -z "$ssr" ]; then
    echo "run-host: no SSR recording (PPP_HOST_SSR empty): the host runs without a caster"
elif ! command -v str2str >/dev/null; then
    echo "run-host: str2str not found (Debian package rtklib): no local caster, so the SSR counts stay at 0"
else
    caster_port=$(free_port)
    input_port=$(free_port)
    table="SSR;RTCM 3.3;1060(10),1243(10),1019,1046;0;GPS+GAL;local;XXX;0.00;0.00;0;0;str2str;none;B;N;2400;demo"
    str2str -in "tcpsvr://:$input_port" -out "ntripc://demo:demo@:$caster_port/SSR:$table" \
        >/dev/null 2>&1 &
    caster_pid=$!
    for _ in $(seq 50); do
        if listening "$caster_port" && listening "$input_port"; then break; fi
        sleep 0.1
    done
    feed_ssr "$input_port" &
    feeder_pid=$!
    echo "run-host: local caster str2str on 127.0.0.1:$caster_port/SSR (pid $caster_pid), fed" \
        "with $ssr at $ssr_rate bytes a second"
    args+=(--ssr-source 1 --caster "127.0.0.1:$caster_port/SSR" --user demo)
    export PPP_CASTER_PASSWORD=demo
fi
set +e
build/tools/ppp_host "${args[@]}" "$@"
rc=$?
set -e
stop_caster
exit $rc
