# Demo part: installing from the sample repository the way the system
# installer does, below --target-prefix=/tmp/newroot (the sandbox's own
# /tmp), so nothing of the machine running the demo changes. First over
# http:// from a local server, which this part starts on 127.0.0.1 and
# stops again: hello with its dependency, whose hooks print what they see;
# then a package whose pre-install hook refuses, which leaves nothing
# behind. Then over file://: a package of the distro tree and one for the
# EFI system partition, which is recorded but never unpacked.
echo
echo "== orp: installing packages below a new root"
newroot=/tmp/newroot
python3 -u -m http.server 0 --bind 127.0.0.1 --directory /tmp/sample-repo >/tmp/http-server.log 2>&1 &
server=$!
port=""
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\) .*/\1/p' /tmp/http-server.log)
  [ -n "$port" ] && break
  sleep 0.25
done
http_repo="http://127.0.0.1:$port/"
step orp --repo="$http_repo" refresh
step orp search hello
step orp --repo="$http_repo" --target-prefix=$newroot install hello
step orp list
step find $newroot -type f
step cat /tmp/orp/staging/hello-1.10/install.velsh.exec
step orp --repo="$http_repo" --target-prefix=$newroot install hello-nightly
step orp list
step find $newroot -type f
kill "$server"
wait "$server" 2>/dev/null
step orp --repo=file:///tmp/sample-repo refresh
step orp --repo=file:///tmp/sample-repo --target-prefix=$newroot install distro-base
step orp --repo=file:///tmp/sample-repo --target-prefix=$newroot install boot-efi
step orp list
