#!/usr/bin/env bash
# The demonstration: builds the example device program and xq-peer, runs
# them in a sandbox of their own (a private root, mount and network
# namespaces, a veth pair) and prints what each receiver got: the system
# log, the frames on the far end of the pair, the UDP debug texts on
# loopback, the syslog messages forwarded from the frames, and the data
# files, with a factory script's step through xq-log among them. Nothing
# outside the sandbox is touched: the root is a tmpfs that lives only as
# long as its mount namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/out/demo

# The frames' EtherType: 0x88B5, which IEEE 802 sets aside for local
# experiments.
ethertype=0x88b5
device_if=dev0
peer_if=peer0
device_mac=02:00:00:00:00:01
peer_mac=02:00:00:00:00:02
udp_port=5140
collector_port=5514

need_root() {
    echo "demo: needs root: the device runs in a private root (chroot) with its own mount" >&2
    echo "demo: and network namespaces and a veth pair. Run it as: sudo scripts/demo.sh" >&2
    exit 1
}

# Waits until FILE holds TEXT; gives up after about 10 s.
wait_for() {
    local file=$1 text=$2
    for _ in $(seq 200); do
        grep -q -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "demo: gave up waiting for '$text' in $file" >&2
    cat "$file" >&2 || true
    return 1
}

section() {
    printf '\n== %s ==\n' "$1"
}

# In the namespaces: the private root, the link, the receivers, the device.
inside() {
    local root=$out/root build=$out/build
    local peer=$build/tools/xq-peer/xq-peer device=$build/examples/radar_device
    local xqlog=$build/tools/xq-log/xq-log
    mkdir -p "$root"
    mount -t tmpfs -o mode=0755 demo-root "$root"
    # /run as a device has it: root's own tmpfs (the root is one), where the
    # data logs keep their shared lock.
    mkdir -p "$root"/{usr,etc,dev,run,tmp,data,received} "$root$build"
    for dir in usr etc "$build"; do
        mount --bind "/${dir#/}" "$root/${dir#/}"
        mount -o remount,bind,ro "$root/${dir#/}"
    done
    for link in bin lib lib64 sbin; do
        [ -e "/$link" ] && ln -s "usr/$link" "$root/$link"
    done
    touch "$root/dev/null"
    mount --bind /dev/null "$root/dev/null"
    chmod 1777 "$root/tmp"
    local got=$root/received

    ip link set lo up
    ip link add "$device_if" address "$device_mac" type veth peer name "$peer_if" address "$peer_mac"
    ip link set "$device_if" up
    ip link set "$peer_if" up
    # A pair just brought up can drop its first frames: probe it, with a
    # type of its own, until a frame comes through.
    chroot "$root" "$peer" listen "$peer_if" --ethertype 0x88b6 >"$got/probe.txt" 2>"$got/probe.err" &
    local probe=$!
    wait_for "$got/probe.err" listening
    for _ in $(seq 100); do
        chroot "$root" "$peer" send "$device_if" probe --ethertype 0x88b6
        grep -q probe "$got/probe.txt" && break
        sleep 0.1
    done
    kill -TERM "$probe" && wait "$probe" 2>/dev/null || true

    chroot "$root" busybox syslogd -n -O /received/syslog.txt &
    local syslogd=$!
    chroot "$root" "$peer" udp "$collector_port" --bind 127.0.0.1 >"$got/collector.txt" 2>"$got/collector.err" &
    local collector=$!
    chroot "$root" "$peer" listen "$peer_if" --forward "udp://127.0.0.1:$collector_port" --host radar-1 \
        >"$got/frames.txt" 2>"$got/frames.err" &
    local frames=$!
    chroot "$root" "$peer" listen "$peer_if" --json >"$got/frames.json" 2>"$got/frames-json.err" &
    local frames_json=$!
    chroot "$root" "$peer" udp "$udp_port" --bind 127.0.0.1 >"$got/udp.txt" 2>"$got/udp.err" &
    local udp=$!
    wait_for "$got/frames.err" listening
    wait_for "$got/frames-json.err" listening
    wait_for "$got/udp.err" listening
    wait_for "$got/collector.err" listening
    for _ in $(seq 100); do [ -S "$root/dev/log" ] && break; sleep 0.05; done

    section "The device: $device (interface $device_if, peer $peer_mac)"
    local status=0
    chroot "$root" "$device" "$device_if" "$device_mac" "$peer_mac" 127.0.0.1 "$udp_port" || status=$?
    echo "exit status $status"

    # A factory script's step, through the same outputs and the same data
    # logs as the device's processes.
    section "A factory script: xq-log"
    echo "\$ xq-log -p warning -t factory_step --mirror $device_if --to $peer_mac 'step 4: fan current 0.41 A, limit 0.40 A'"
    chroot "$root" "$xqlog" -p warning -t factory_step --mirror "$device_if" --to "$peer_mac" \
        'step 4: fan current 0.41 A, limit 0.40 A' || status=$?
    echo "\$ printf 'step 4 fan_current=0.41\\nstep 5 led=ok\\n' | xq-log --data factory"
    printf 'step 4 fan_current=0.41\nstep 5 led=ok\n' | chroot "$root" "$xqlog" --data factory || status=$?
    echo "exit status $status"
    sleep 0.5
    for pid in $frames $frames_json $udp; do kill -TERM "$pid"; done
    for pid in $frames $frames_json $udp; do wait "$pid" || status=1; done
    kill -TERM "$collector" && wait "$collector" || true
    kill "$syslogd" && wait "$syslogd" 2>/dev/null || true

    # The receivers below that are not xq-peer write what they got as it
    # came; cat -v keeps its control bytes off the terminal.
    section "System log at /dev/log (busybox syslogd)"
    cat -v "$got/syslog.txt"
    section "Frames on $peer_if, the far end of the pair: xq-peer listen $peer_if"
    cat "$got/frames.txt" "$got/frames.err"
    section "The same frames as JSON: xq-peer listen $peer_if --json"
    cat "$got/frames.json"
    section "UDP debug texts on 127.0.0.1:$udp_port: xq-peer udp $udp_port"
    cat "$got/udp.txt"
    section "Forwarded as RFC 5424 to a collector on 127.0.0.1:$collector_port"
    cat "$got/collector.txt"
    for file in /data/log/pressure_test.log /data/log/factory.log /tmp/radar_serial.log; do
        section "Data file $file"
        cat -v "$root$file"
    done
    # A copy of what the receivers got, for a look afterwards.
    rm -rf "$out/received"
    cp -r "$got" "$out/received"
    return "$status"
}

if [ "${1:-}" = --inside ]; then
    inside
    exit
fi

[ "$(id -u)" -eq 0 ] || need_root
scripts/setup.sh
mkdir -p "$out"
cmake -S . -B "$out/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; exit 1; }
cmake --build "$out/build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target radar_device xq-peer xq-log \
    >"$out/build.log" 2>&1 || { tail -40 "$out/build.log"; exit 1; }
exec unshare --mount --net --fork --propagation private "$0" --inside
