#!/bin/sh
# Lays out the Git helper image's root in ROOT: busybox for the shell and the small tools
# (cp, chown, httpd), this machine's git and ssh with the shared objects they load, and the
# credential relay at /bin/git-credential-norvak-server (also Git's helper "norvak"). Tests add
# programs of their own peers (a server's sshd) after the relay, placed at the same paths.
#   standins/githelper/rootfs.sh ROOT RELAY [PROGRAM...]
set -eu
root=$1
relay=$2
shift 2
mkdir -p "$root/bin" "$root/usr/bin" "$root/usr/lib" "$root/etc" "$root/root" "$root/tmp"
chmod 1777 "$root/tmp"
cp /bin/busybox "$root/bin/busybox"
for tool in $(/bin/busybox --list); do
  [ -e "$root/bin/$tool" ] || ln -s busybox "$root/bin/$tool"
done
cp /usr/bin/git "$root/usr/bin/git"
cp -a /usr/lib/git-core "$root/usr/lib/git-core"
mkdir -p "$root/usr/share/git-core/templates"
for program in "$@"; do
  mkdir -p "$root$(dirname "$program")"
  cp "$program" "$root$program"
done
cp /usr/bin/ssh "$root/usr/bin/ssh"
cp "$relay" "$root/bin/git-credential-norvak-server"
ln -s git-credential-norvak-server "$root/bin/git-credential-norvak"
# Every shared object the programs load, at the path the loader looks for it.
for program in /usr/bin/git /usr/lib/git-core/git-remote-http /usr/lib/git-core/git-http-backend /usr/bin/ssh "$@"; do
  ldd "$program" | awk '/=> \// { print $3 } /^\t\/[^ ]+ \(/ { print $1 }'
done | sort -u | while read -r lib; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
# ssh refuses to run for a user the system does not know.
echo 'root:x:0:0:root:/root:/bin/sh' > "$root/etc/passwd"
echo 'root:x:0:' > "$root/etc/group"
