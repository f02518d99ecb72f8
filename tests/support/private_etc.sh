#!/bin/sh
# private_etc.sh DIR COMMAND...: runs COMMAND over an /etc of its own, an overlay on the host's
# whose changes land in DIR/upper, for daemons that keep files beside /etc/resolv.conf (the host
# DNS entry's backup). The resolv.conf and hosts in place, those `ip netns exec` mounts for its
# namespace, stay the ones COMMAND reads and writes. Needs root and a mount namespace of its own
# (`ip netns exec` makes one), where the mounts end with the last of its processes.
set -eu
dir=$1
shift
mkdir -p "$dir/upper" "$dir/work"
: >>"$dir/resolv.conf"
: >>"$dir/hosts"
mount --bind /etc/resolv.conf "$dir/resolv.conf"
mount --bind /etc/hosts "$dir/hosts"
mount -t overlay cv-private-etc -o "lowerdir=/etc,upperdir=$dir/upper,workdir=$dir/work" /etc
mount --bind "$dir/resolv.conf" /etc/resolv.conf
mount --bind "$dir/hosts" /etc/hosts
exec "$@"
