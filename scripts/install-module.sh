#!/usr/bin/env bash
# Installs mod_orvane.so into Apache's module folder with apxs, and orvane.load and
# orvane.conf into mods-available, so that `a2enmod orvane` turns it on.
#
#   scripts/install-module.sh BUILD/module/mod_orvane.so
#
# DESTDIR, when set, is put before every installed path (staged installs, packaging); the
# LoadModule line keeps the final path.
set -euo pipefail

module=$(realpath "${1:?usage: $0 path/to/mod_orvane.so}")
cd "$(dirname "$0")/.."
dest=${DESTDIR:-}
apxs=$(command -v apxs || command -v apxs2)
modules_dir=$("$apxs" -q LIBEXECDIR)
conf_dir=$("$apxs" -q SYSCONFDIR)

mkdir -p "$dest$modules_dir" "$dest$conf_dir/mods-available"
# apxs knows no DESTDIR; its install folder is given instead.
"$apxs" -i -n orvane -S LIBEXECDIR="$dest$modules_dir" "$module"
install -m 644 module/orvane.load module/orvane.conf "$dest$conf_dir/mods-available/"
echo "Installed. Enable with: a2enmod orvane (then restart apache2)"
