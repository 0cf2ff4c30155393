#!/usr/bin/env bash
# Installs what the directory test runs (slapd, ldap-utils, nslcd with its
# NSS module), and the rsyslog that the report test writes its log with,
# when missing, and nothing for the host: slapd gets no database, no daemon
# is started, and /etc/nsswitch.conf names no new source.
# The test itself configures and starts its own daemons in a private mount
# namespace.
set -euo pipefail

usage="usage: tests/directory/install_packages.sh

Installs, as root, the Debian packages the directory tests need and lack:
slapd, ldap-utils, nslcd, libnss-ldapd and rsyslog (apt-get update first). Nothing is
configured or started for the host: slapd gets no database, no service
starts while installing, and /etc/nsswitch.conf names no new source.
Installs nothing when all five are there."
case "${1:-}" in
-h | --help)
    echo "$usage"
    exit 0
    ;;
esac
[ $# -eq 0 ] || { echo "$usage" >&2; exit 2; }

missing=()
for package in slapd ldap-utils nslcd libnss-ldapd rsyslog; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ] ||
        missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

debconf-set-selections <<'SELECTIONS'
slapd slapd/no_configuration boolean true
libnss-ldapd libnss-ldapd/nsswitch multiselect
SELECTIONS

# Services may not start while installing; a policy already in place is
# left as it is.
policy=/usr/sbin/policy-rc.d
own_policy=false
if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
    printf '#!/bin/sh\n# Left by the directory test'"'"'s install: no service starts.\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    own_policy=true
fi
status=0
apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}" || status=$?
if $own_policy; then rm -f "$policy"; fi
exit "$status"
