# Demo part: the life of the packages installed below the new root. distro-base
# is pinned; the sample repository gains hello 1.11 and distro-base 1.1
# (samples/updates); `update` upgrades hello (the remove hook of 1.10 and the
# install hooks of 1.11 run) and skips the pinned distro-base. Then hello is
# removed (its remove hooks run, its files go, libgreet stays) and distro-base
# unpinned.
echo
echo "== orp: update, pin, remove"
newroot=/tmp/newroot
step orp pin distro-base
step orp list
step python3 "$DEMO_SRC/tools/orp_repo.py" /tmp/sample-repo "$DEMO_SRC/samples/repo" "$DEMO_SRC/samples/updates"
step orp --repo=file:///tmp/sample-repo --target-prefix=$newroot update
step orp list
step cat $newroot/usr/bin/hello $newroot/var/lib/distros/default/etc/os-release
step orp --target-prefix=$newroot remove hello
step orp unpin distro-base
step orp list
step find $newroot -type f
