#!/usr/bin/env bash
# A TLS + HTTP/2 edge in front of the mock provider, as the provider is reached in production:
# nginx terminates TLS with certificates from a throw-away CA made here, and proxies to the
# mock over HTTP/1.1 with an upstream keep-alive pool.
#
# usage: tls-edge.sh DIR UPSTREAM_PORT
#   DIR gets the certificates, the nginx configuration, its logs and access log.
# Environment: EDGE_WORKERS (nginx worker processes; 0 runs a single process without a master,
# so a SIGKILL of this script's process ends it all), EDGE_STREAMS (HTTP/2 streams offered per
# connection), EDGE_HTTP2 (off: the edge speaks HTTP/1.1 only), EDGE_REQUESTS (requests served
# on one client connection before nginx ends it, with GOAWAY over HTTP/2). Prints the ports on one line starting "edge ", then runs nginx in the foreground.
set -euo pipefail
dir="$1"
upstream="$2"
workers="${EDGE_WORKERS:-0}"
streams="${EDGE_STREAMS:-1000}"
http2=" http2"
[ "${EDGE_HTTP2:-on}" = off ] && http2=""
mkdir -p "$dir"
cd "$dir"

ossl() { openssl "$@" 2>/dev/null; }

# Two CAs: the trusted test CA and a stranger whose certificates nobody trusts.
for ca in ca stranger; do
  ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$ca.key" \
    -out "$ca.crt" -days 2 -subj "/CN=zedored test $ca" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
done
mkdir -p cadir
cp ca.crt cadir/
openssl rehash cadir >/dev/null 2>&1 || ossl x509 -in ca.crt -noout -hash | xargs -I{} ln -sf ../ca.crt cadir/{}.0

# leaf NAME SIGNER SAN [DAYS|expired]
leaf() {
  local name="$1" signer="$2" san="$3" validity="$4"
  ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$name.key" -out "$name.csr" \
    -subj "/CN=$name"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$name.ext"
  if [ "$validity" = expired ]; then
    # openssl x509 cannot back-date; a minimal CA database can.
    mkdir -p "db.$name"
    : >"db.$name/index.txt"
    echo 01 >"db.$name/serial"
    cat >"db.$name/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = db.$name/index.txt
serial = db.$name/serial
new_certs_dir = db.$name
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
CNF
    ossl ca -batch -config "db.$name/ca.cnf" -cert "$signer.crt" -keyfile "$signer.key" \
      -in "$name.csr" -out "$name.crt" -startdate 20200101000000Z -enddate 20200201000000Z \
      -extfile "$name.ext" -notext
  else
    ossl x509 -req -in "$name.csr" -CA "$signer.crt" -CAkey "$signer.key" -CAcreateserial \
      -out "$name.crt" -days "$validity" -extfile "$name.ext"
  fi
  [ -s "$name.crt" ] || { echo "tls-edge: cannot make certificate $name" >&2; exit 1; }
}
leaf good ca "DNS:localhost,IP:127.0.0.1" 2
leaf other ca "DNS:localhost,IP:127.0.0.1" 2
leaf expired ca "DNS:localhost,IP:127.0.0.1" expired
leaf wrongname ca "DNS:wrong.invalid" 2
leaf untrusted stranger "DNS:localhost,IP:127.0.0.1" 2

# Free ports, checked by connecting; nginx failing to bind one ends the script with an error.
declare -A port
used=" "
for name in good other expired wrongname untrusted; do
  for _ in $(seq 1 100); do
    # Below the usual ephemeral range, so no outgoing connection holds it.
    p=$((20000 + RANDOM % 12000))
    [[ "$used" == *" $p "* ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      port[$name]=$p
      used+="$p "
      break
    fi
  done
done

server() {
  cat <<CONF
  server {
    listen 127.0.0.1:${port[$1]} ssl${http2};
    ssl_certificate $dir/$1.crt;
    ssl_certificate_key $dir/$1.key;
    location / {
      proxy_pass http://mock;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_redirect off;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 300s;
    }
  }
CONF
}

{
  if [ "$workers" -eq 0 ]; then
    echo "master_process off;"
    echo "worker_processes 1;"
  else
    echo "worker_processes $workers;"
  fi
  cat <<CONF
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
worker_rlimit_nofile 20000;
events { worker_connections 30000; }
http {
  log_format edge '\$server_port \$server_protocol \$connection \$connection_requests \$request_method \$uri \$status';
  access_log $dir/access.log edge;
  client_body_temp_path $dir/tmp-body;
  proxy_temp_path $dir/tmp-proxy;
  fastcgi_temp_path $dir/tmp-fcgi;
  uwsgi_temp_path $dir/tmp-uwsgi;
  scgi_temp_path $dir/tmp-scgi;
  client_max_body_size 64m;
  http2_max_concurrent_streams $streams;
  keepalive_requests ${EDGE_REQUESTS:-1000000};
  keepalive_timeout 300s;
  ssl_protocols TLSv1.2 TLSv1.3;
  upstream mock {
    server 127.0.0.1:$upstream;
    keepalive 1024;
    keepalive_requests 1000000;
  }
CONF
  for name in good other expired wrongname untrusted; do server "$name"; done
  echo "}"
} >nginx.conf

# The ports first, then nginx in this process's place, so ending this process ends nginx (with
# EDGE_WORKERS=0 there is no master to outlive it). The caller waits until the ports accept.
echo "edge good=${port[good]} other=${port[other]} expired=${port[expired]} wrongname=${port[wrongname]} untrusted=${port[untrusted]} ca=$dir/ca.crt cadir=$dir/cadir"
exec nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
