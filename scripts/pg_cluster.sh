#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for the ingest's suites and benchmark,
# on a free loopback port in a temporary folder of its own (as the postgres
# user when started as root: PostgreSQL refuses to run as root).
#   pg_cluster.sh start FILE [durable]
#                                initdb, start; FILE gets the connection
#                                string (line 1) and the folder (line 2);
#                                without "durable" it does not fsync
#   pg_cluster.sh restart FILE   pg_ctl restart -m fast
#   pg_cluster.sh stop FILE      stop it and remove its folder
set -euo pipefail
bin=/usr/lib/postgresql/15/bin
cmd=${1:?usage: pg_cluster.sh start|restart|stop FILE}
file=${2:?usage: pg_cluster.sh start|restart|stop FILE}
fsync=off
[ "${3:-}" = durable ] && fsync=on
as=()
[ "$(id -u)" = 0 ] && as=(runuser -u postgres --)

case "$cmd" in
  start)
    dir=$(mktemp -d)
    chmod 755 "$dir"
    [ "$(id -u)" = 0 ] && chown postgres "$dir"
    "${as[@]}" "$bin/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 --no-sync >"$dir/initdb.log"
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
fsync = $fsync
max_connections = 200
CONF
    "${as[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 60 start >/dev/null
    printf 'host=127.0.0.1 port=%s user=postgres dbname=postgres\n%s\n' "$port" "$dir" >"$file"
    ;;
  restart)
    dir=$(sed -n 2p "$file")
    "${as[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 60 -m fast restart >/dev/null
    ;;
  stop)
    [ -f "$file" ] || exit 0
    dir=$(sed -n 2p "$file")
    "${as[@]}" "$bin/pg_ctl" -D "$dir/data" -w -m immediate stop >/dev/null || true
    rm -rf "$dir" "$file"
    ;;
  *) echo "pg_cluster.sh: unknown command $cmd" >&2; exit 2 ;;
esac
