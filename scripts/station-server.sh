#!/usr/bin/env bash
# A radio station of the tests' own on 127.0.0.1, nothing reaching outside the machine.
#   station-server.sh icecast DIR [SOURCE]  Icecast on a free port, fed by FFmpeg with an MP3
#                                          stream at /live.mp3 (128 kbit/s, 44.1 kHz stereo).
#                                          SOURCE is FFmpeg's input: "tone" (1 kHz, the
#                                          default) or "pulse:NAME" (a sound-server source).
#   station-server.sh feed DIR [SOURCE]    starts the feeder again (after "cut")
#   station-server.sh cut DIR              stops the feeder: listeners lose the stream
#   station-server.sh hls DIR [SOURCE]     a live HLS stream (AAC, 1 s segments) of SOURCE
#                                          served by a web server at /live.m3u8, each segment
#                                          stamped (EXT-X-PROGRAM-DATE-TIME) with the sender's
#                                          clock at its first frame; /master.m3u8 names it and
#                                          a lesser variant that is gone (/gone.m3u8, 404);
#                                          /tv.m3u8 a picture variant whose sound is a
#                                          playlist apart (/sound.m3u8; any other .m3u8 path
#                                          is the stream too);
#                                          the paths asked go to DIR/requests.log
#   station-server.sh web DIR              a static web server of DIR/www (playlists)
#   station-server.sh faulty DIR           a server that misbehaves by the path asked:
#                                          /silent accepts and sends nothing, /garbage sends
#                                          noise as audio/mpeg, /cut 2 s of MP3 cut mid-frame,
#                                          /meta MP3 with 4 KB ICY titles every 64 bytes,
#                                          /rates 2 s at 44.1 kHz then 2 s at 22.05 kHz
#   station-server.sh stop DIR             ends everything started in DIR
# SENDER_PPM=N (environment): the sender makes its audio N ppm fast (negative: slow) against
# real time, as a station's sound card does, by resampling what it records. Whole steps of its
# rate (about 23 ppm at 44.1 kHz); the pace used is written to DIR/sender-ppm.
# STATION_STAMPS=summed (environment): HLS segments keep FFmpeg's stamps, which only add up
# the segments' lengths, as a station without a clock of its own in them.
# The port is written to DIR/port; the programs' output goes to DIR/*.log.
set -euo pipefail
mode=$1
dir=$2
source=${3:-tone}
sender_ppm=${SENDER_PPM:-0}
# The rate FFmpeg takes the recorded frames to be: resampled to 44.1 kHz again, each real
# second makes 44100 * 44100 / relabel frames.
relabel=$(python3 -c "print(round(44100 / (1 + $sender_ppm * 1e-6)))")
password=hackme

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

listening() {  # port: true once something accepts connections there
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null
}

await_port() {  # port: up to 10 s for a listener
  for _ in $(seq 100); do
    listening "$1" && return 0
    sleep 0.1
  done
  return 1
}

input_args() {
  case "$source" in
    tone) echo "-re -f lavfi -i sine=frequency=1000:sample_rate=44100 -ac 2" ;;
    pulse:*) echo "-f pulse -sample_rate 44100 -channels 2 -fragment_size 1764 -i ${source#pulse:}" ;;
    *) echo "station-server: unknown source $source" >&2; exit 2 ;;
  esac
  [ "$relabel" = 44100 ] || echo "-af asetrate=$relabel,aresample=44100"
}

start_feeder() {
  local port
  port=$(cat "$dir/port")
  # shellcheck disable=SC2046
  setsid ffmpeg -nostdin -loglevel error $(input_args) -c:a libmp3lame -b:a 128k \
    -content_type audio/mpeg -f mp3 "icecast://source:$password@127.0.0.1:$port/live.mp3" \
    >>"$dir/feeder.log" 2>&1 &
  echo $! >"$dir/feeder.pid"
  # Up once Icecast lists the mount.
  for _ in $(seq 100); do
    curl_ok=$(python3 - "$port" <<'PY' || true
import sys, urllib.request
try:
    with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/status-json.xsl", timeout=1) as r:
        print("up" if b"live.mp3" in r.read() else "")
except Exception:
    print("")
PY
)
    [ "$curl_ok" = up ] && return 0
    sleep 0.1
  done
  echo "station-server: the feeder did not reach Icecast" >&2
  cat "$dir/feeder.log" >&2
  return 1
}

# Everything started here ends with the program that asked for it, even one that crashed
# before it could say "stop": a watchdog follows the caller of the shell that runs this.
watch_caller() {
  local caller
  caller=$(ps -o ppid= -p "$PPID" 2>/dev/null | tr -d ' ')
  [ -n "$caller" ] && [ "$caller" -gt 1 ] || return 0
  [ -f "$dir/watchdog.pid" ] && return 0
  setsid bash -c "while kill -0 $caller 2>/dev/null; do sleep 1; done; \
    for f in '$dir'/*.pid; do [ \"\$f\" = '$dir/watchdog.pid' ] || kill \$(cat \"\$f\") 2>/dev/null; done" \
    >/dev/null 2>&1 &
  echo $! >"$dir/watchdog.pid"
}

case "$mode" in
  icecast|hls|web|faulty)
    mkdir -p "$dir"
    watch_caller
    python3 -c "print(f'{(44100 / $relabel - 1) * 1e6:.1f}')" >"$dir/sender-ppm"
    ;;
esac

case "$mode" in
  icecast)
    mkdir -p "$dir/log"
    port=$(free_port)
    echo "$port" >"$dir/port"
    # Icecast will not run as root without a user to change to.
    owner=""
    if [ "$(id -u)" -eq 0 ]; then
      owner="<changeowner><user>icecast2</user><group>icecast</group></changeowner>"
      chown -R icecast2 "$dir/log" 2>/dev/null || true
    fi
    cat >"$dir/icecast.xml" <<XML
<icecast>
  <limits><clients>20</clients><sources>4</sources><burst-on-connect>1</burst-on-connect>
    <burst-size>65536</burst-size><source-timeout>10</source-timeout></limits>
  <authentication><source-password>$password</source-password>
    <admin-user>admin</admin-user><admin-password>$password</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>$port</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>$dir/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging><accesslog>-</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot>$owner</security>
</icecast>
XML
    setsid icecast2 -c "$dir/icecast.xml" >"$dir/icecast.log" 2>&1 &
    echo $! >"$dir/icecast.pid"
    for _ in $(seq 50); do
      listening "$port" && break
      sleep 0.1
    done
    start_feeder
    ;;
  feed)
    start_feeder
    ;;
  cut)
    [ -f "$dir/feeder.pid" ] && kill "$(cat "$dir/feeder.pid")" 2>/dev/null || true
    rm -f "$dir/feeder.pid"
    ;;
  hls)
    mkdir -p "$dir/www"
    port=$(free_port)
    echo "$port" >"$dir/port"
    # shellcheck disable=SC2046
    setsid ffmpeg -nostdin -loglevel error $(input_args) -c:a aac -b:a 128k -f hls -hls_time 1 \
      -hls_list_size 6 -hls_flags delete_segments+omit_endlist+program_date_time \
      "$dir/www/live.m3u8" >"$dir/feeder.log" 2>&1 &
    echo $! >"$dir/feeder.pid"
    # FFmpeg stamps its start on the wall clock plus the audio's length since, which runs
    # with the audio however fast that is; a station's packager stamps its own clock. The
    # server turns the one into the other: a second of this sender's audio took
    # relabel / 44100 seconds of real time.
    setsid python3 - "$port" "$dir/www" "$relabel" "${STATION_STAMPS:-clock}" >"$dir/web.log" \
      2>&1 <<'PY' &
import datetime, functools, http.server, sys
port, www, relabel = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
stretch = 1 if sys.argv[4] == "summed" else relabel / 44100
first = None
form = "%Y-%m-%dT%H:%M:%S.%f%z"

def stamped(text):
    global first
    out = []
    for line in text.splitlines():
        if line.startswith("#EXT-X-PROGRAM-DATE-TIME:"):
            at = datetime.datetime.strptime(line.split(":", 1)[1], form)
            first = first or at
            at = first + (at - first) * stretch
            at = at.astimezone(datetime.timezone.utc)
            line = "#EXT-X-PROGRAM-DATE-TIME:" + at.strftime("%Y-%m-%dT%H:%M:%S.") + \
                f"{at.microsecond // 1000:03d}Z"
        out.append(line)
    return "\n".join(out) + "\n"

class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?")[0]
        with open(www + "/../requests.log", "a") as log:
            log.write(path + "\n")
        if not path.endswith(".m3u8"):
            return super().do_GET()
        if path == "/master.m3u8":
            # Two variants: the better one is the stream, the other is gone.
            body = ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\n"
                    "gone.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=128000\nlive.m3u8\n").encode()
        elif path == "/tv.m3u8":
            # Pictures with the sound apart, as broadcasters serve them: the sound is
            # /sound.m3u8, the group's default; the variant and the other member unheard.
            body = ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720,"
                    "CODECS=\"avc1.64001f,mp4a.40.2\",AUDIO=\"aud\"\npicture.m3u8\n"
                    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Other, 2\",URI=\"other.m3u8\"\n"
                    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Main\",DEFAULT=YES,"
                    "URI=\"sound.m3u8\"\n").encode()
        elif path == "/gone.m3u8":
            return self.send_error(404)
        else:
            try:
                with open(www + "/live.m3u8") as f:
                    body = stamped(f.read()).encode()
            except OSError:
                return self.send_error(404)
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.apple.mpegurl")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

http.server.ThreadingHTTPServer(("127.0.0.1", port),
                                functools.partial(Handler, directory=www)).serve_forever()
PY
    echo $! >"$dir/web.pid"
    for _ in $(seq 100); do
      [ -f "$dir/www/live.m3u8" ] && [ "$(grep -c EXTINF "$dir/www/live.m3u8")" -ge 3 ] && \
        listening "$port" && exit 0
      sleep 0.1
    done
    echo "station-server: no HLS playlist came" >&2
    exit 1
    ;;
  web)
    mkdir -p "$dir/www"
    port=$(free_port)
    echo "$port" >"$dir/port"
    setsid python3 -m http.server "$port" --bind 127.0.0.1 --directory "$dir/www" \
      >"$dir/web.log" 2>&1 &
    echo $! >"$dir/web.pid"
    await_port "$port"
    exit
    ;;
  faulty)
    mkdir -p "$dir/www"
    port=$(free_port)
    echo "$port" >"$dir/port"
    for rate in 44100 22050; do
      ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=1000:sample_rate=$rate" \
        -t 2 -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 -f mp3 \
        "$dir/www/tone$rate.mp3"
    done
    setsid python3 - "$port" "$dir/www" >"$dir/faulty.log" 2>&1 <<'PY' &
import os, socket, sys, threading, time
port, www = int(sys.argv[1]), sys.argv[2]
first = open(f"{www}/tone44100.mp3", "rb").read()
second = open(f"{www}/tone22050.mp3", "rb").read()

def head(extra=b""):
    return b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n" + extra + b"\r\n"

def serve(c):
    try:
        path = c.recv(4096).split(b" ")[1].decode()
        if path == "/garbage":
            c.sendall(head())
            rng = open("/dev/urandom", "rb")
            while True:
                c.sendall(rng.read(4096))
                time.sleep(0.05)
        elif path == "/cut":
            c.sendall(head() + first[: len(first) // 2 + 100])
        elif path == "/meta":
            c.sendall(head(b"icy-metaint: 64\r\n"))
            block = b"StreamTitle='" + b"T" * 4000 + b"';"
            block += b"\0" * (-len(block) % 16)
            for i in range(0, len(first), 64):
                c.sendall(first[i:i + 64] + bytes([len(block) // 16]) + block)
            time.sleep(60)
        elif path == "/rates":
            c.sendall(head() + first + second)
            time.sleep(60)
        else:  # /silent
            time.sleep(60)
    except OSError:
        pass
    c.close()

s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(16)
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
PY
    echo $! >"$dir/faulty.pid"
    await_port "$port"
    exit
    ;;
  stop)
    for f in "$dir"/*.pid; do
      [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
      rm -f "$f"
    done
    ;;
  *)
    echo "usage: $0 icecast|feed|cut|hls|web|faulty|stop DIR [SOURCE]" >&2
    exit 2
    ;;
esac
