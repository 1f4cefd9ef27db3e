# SPDX-License-Identifier: MIT
# nginx on 127.0.0.1 serving one folder, with its configuration, pid, logs and
# temporary files inside a folder of the caller's. Sourced by the demo, the
# benchmark and the end-to-end tests.
#
#   nvt_nginx_start STATE_DIR SITE_DIR [PORT]   starts it; prints the port
#   nvt_nginx_stop STATE_DIR                     stops it and waits for it to go
#   NVT_NGINX_RATE=125m                          serves each connection at most
#                                                that many bytes a second (nginx's
#                                                limit_rate), as a slower network would

NVT_NGINX=${NVT_NGINX:-/usr/sbin/nginx}

_nvt_nginx_conf() {
    local state=$1 site=$2 port=$3
    local user_line=""
    # Workers of a root master would run as nobody and could not read a sandbox under /root.
    [ "$(id -u)" -eq 0 ] && user_line="user root;"
    cat >"$state/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon on;
pid $state/nginx.pid;
error_log $state/error.log warn;
events { worker_connections 64; }
http {
    # The combined format and the Range header asked for; the benchmarks add up
    # body_bytes_sent (the field after the status) to count what a run fetched.
    log_format nvt '\$remote_addr - \$remote_user [\$time_local] "\$request" \$status \$body_bytes_sent '
                   '"\$http_referer" "\$http_user_agent" "\$http_range"';
    access_log $state/access.log nvt;
    client_body_temp_path $state/tmp/body;
    proxy_temp_path $state/tmp/proxy;
    fastcgi_temp_path $state/tmp/fastcgi;
    uwsgi_temp_path $state/tmp/uwsgi;
    scgi_temp_path $state/tmp/scgi;
    types { application/zip zip; text/plain ini; application/rtf rtf; }
    default_type application/octet-stream;
    sendfile on;
    server {
        listen 127.0.0.1:$port;
        ${NVT_NGINX_RATE:+limit_rate $NVT_NGINX_RATE;}
        root $site;
        location / { }
    }
}
CONF
}

nvt_nginx_start() {
    local state=$1 site=$2 port=${3:-}
    if [ ! -x "$NVT_NGINX" ]; then
        echo "No se encontró nginx en $NVT_NGINX (paquete nginx-light)." >&2
        return 1
    fi
    mkdir -p "$state/tmp"
    state=$(cd "$state" && pwd)
    site=$(cd "$site" && pwd)
    local tries=0
    while :; do
        local try_port=${port:-$((20000 + RANDOM % 40000))}
        _nvt_nginx_conf "$state" "$site" "$try_port"
        if "$NVT_NGINX" -p "$state" -e "$state/error.log" -c "$state/nginx.conf" 2>>"$state/start.log"; then
            echo "$try_port"
            return 0
        fi
        tries=$((tries + 1))
        # A given port is tried once; a random one up to 20 times (it may be taken).
        if [ -n "$port" ] || [ $tries -ge 20 ]; then
            echo "nginx no pudo arrancar; vea $state/start.log y $state/error.log" >&2
            return 1
        fi
    done
}

nvt_nginx_stop() {
    local state=$1
    [ -f "$state/nginx.pid" ] || return 0
    local pid
    pid=$(cat "$state/nginx.pid" 2>/dev/null) || return 0
    [ -n "$pid" ] || return 0
    # Fast shutdown: a graceful one waits for idle keep-alive connections.
    kill -TERM "$pid" 2>/dev/null || return 0
    local i
    for i in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
}
