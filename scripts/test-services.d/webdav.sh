# Sourced by scripts/test-env: a private Apache 2.4 with mod_dav on 127.0.0.1 for the WebDAV cloud
# database tests. Exports VEXA_TEST_WEBDAV_URL (a collection with strong content ETags),
# VEXA_TEST_WEBDAV_USER / _PASSWORD and a second account VEXA_TEST_WEBDAV_USER2 / _PASSWORD2, which also
# has a collection of its own, VEXA_TEST_WEBDAV_URL2 (same ETags as the first).
#   <url>            FileETag Digest: If-Match gives 204 or 412, If-None-Match: * gives 412 on a record
#   <root>/weak/     Apache's default ETags (weak for a second after each write)
#   <root>/busy/N/   always 503 with "Retry-After: N"
#   <root>/forbidden/ always 403; <root>/full/ always 507 (quota exceeded); <root>/broken/ always 500
# Skipped without apache2 or htpasswd.
vexa_start_webdav() {
  local httpd modules base port user group try
  httpd=$(command -v apache2 || true)
  [ -x /usr/sbin/apache2 ] && httpd=/usr/sbin/apache2
  modules=/usr/lib/apache2/modules
  if [ -z "$httpd" ] || [ ! -d "$modules" ] || ! command -v htpasswd >/dev/null; then
    echo "webdav.sh: apache2 or htpasswd missing; WebDAV tests will be skipped" >&2
    return 0
  fi
  base="$VEXA_TEST_SERVICES/webdav"
  mkdir -p "$base/dav/vexa" "$base/dav/vexa2" "$base/dav/weak" "$base/lock" "$base/logs" "$base/run"

  user=""; group=""
  if [ "$(id -u)" -eq 0 ]; then
    # Apache refuses to serve as root: its children run as an unprivileged account that owns the data.
    for u in www-data daemon; do
      if id "$u" >/dev/null 2>&1; then user=$u; group=$(id -gn "$u"); break; fi
    done
    chown -R "$user:$group" "$base/dav" "$base/lock"
    # The test root is 0700; the server's account must be able to walk into it.
    chmod o+x "$(dirname "$VEXA_TEST_SERVICES")" "$VEXA_TEST_SERVICES" "$base"
  fi

  htpasswd -bc "$base/htpasswd" vexa-alice alice-secret >/dev/null 2>&1
  htpasswd -b "$base/htpasswd" vexa-bob bob-secret >/dev/null 2>&1
  [ -n "$group" ] && chgrp "$group" "$base/htpasswd" && chmod 640 "$base/htpasswd"

  # A port taken since the probe fails the start at once (Apache binds before it detaches): another port.
  for try in 1 2 3 4 5; do
    port=$(vexa_free_port)
    cat >"$base/httpd.conf" <<CONF
ServerRoot "$base"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$base/run/httpd.pid"
Mutex file:$base/run default
DefaultRuntimeDir "$base/run"
ErrorLog "$base/logs/error.log"
LogLevel warn
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule authn_core_module $modules/mod_authn_core.so
LoadModule authn_file_module $modules/mod_authn_file.so
LoadModule authz_user_module $modules/mod_authz_user.so
LoadModule auth_basic_module $modules/mod_auth_basic.so
LoadModule dav_module $modules/mod_dav.so
LoadModule dav_fs_module $modules/mod_dav_fs.so
LoadModule rewrite_module $modules/mod_rewrite.so
LoadModule headers_module $modules/mod_headers.so
${user:+User $user}
${group:+Group $group}
StartServers 2
ServerLimit 4
ThreadsPerChild 25
MaxRequestWorkers 100
DavLockDB "$base/lock/DavLock"
LogFormat "%h %u \"%r\" %>s" short
CustomLog "$base/logs/access.log" short
DocumentRoot "$base/dav"
RewriteEngine On
RewriteRule "^/busy/([0-9]+)/" "-" [R=503,E=VEXA_RETRY_AFTER:\$1]
RewriteRule "^/forbidden/" "-" [F]
RewriteRule "^/full/" "-" [R=507]
RewriteRule "^/broken/" "-" [R=500]
Header always set Retry-After "%{VEXA_RETRY_AFTER}e" env=VEXA_RETRY_AFTER
<Directory "$base/dav">
  Dav On
  FileETag Digest
  AuthType Basic
  AuthName "vexa-test"
  AuthUserFile "$base/htpasswd"
  Require valid-user
  Options None
  AllowOverride None
</Directory>
<Directory "$base/dav/weak">
  FileETag MTime Size
</Directory>
CONF
    "$httpd" -f "$base/httpd.conf" -k start >"$base/logs/start.log" 2>&1 && break
    if [ "$try" = 5 ] || ! grep -q "Address already in use" "$base/logs/start.log"; then
      echo "webdav.sh: apache did not start:" >&2
      cat "$base/logs/start.log" "$base/logs/error.log" >&2 2>/dev/null || true
      return 0
    fi
  done
  vexa_poll 20 test -s "$base/run/httpd.pid" || true
  [ -s "$base/run/httpd.pid" ] && cat "$base/run/httpd.pid" >>"$VEXA_TEST_SERVICES/pids"
  vexa_poll 20 python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null || true
  export VEXA_TEST_WEBDAV_ROOT="http://127.0.0.1:$port"
  export VEXA_TEST_WEBDAV_URL="http://127.0.0.1:$port/vexa/"
  export VEXA_TEST_WEBDAV_URL2="http://127.0.0.1:$port/vexa2/"
  export VEXA_TEST_WEBDAV_USER=vexa-alice VEXA_TEST_WEBDAV_PASSWORD=alice-secret
  export VEXA_TEST_WEBDAV_USER2=vexa-bob VEXA_TEST_WEBDAV_PASSWORD2=bob-secret
}
vexa_start_webdav
