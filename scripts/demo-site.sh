#!/usr/bin/env bash
# The demo's site: writes $DEMO/conf/httpd.conf and the pages of $DEMO/htdocs for Debian's
# apache2 with mod_orvane on 127.0.0.1:$PORT, serving $DEMO_DB. scripts/demo.sh runs it and
# starts the server; the demo's test (tests/apache/test_demo.py) runs it on a database of
# its own and starts the server itself.
#
# From the environment: DEMO (the folder), PORT, DEMO_DB, MODULE (mod_orvane.so),
# ORVANE_LOOKUP_TOOL (for the list of variables), ATTRIBUTION (HTML for the page; may be
# empty).
set -euo pipefail

: "${DEMO:?}" "${PORT:?}" "${DEMO_DB:?}" "${MODULE:?}" "${ORVANE_LOOKUP_TOOL:?}"
ATTRIBUTION=${ATTRIBUTION:-}
MODULES=/usr/lib/apache2/modules

mkdir -p "$DEMO"/{conf,htdocs,logs,run}
chmod 755 "$DEMO" "$DEMO"/{conf,htdocs,logs,run}

# The variables, in publishing order, from the module's own list.
mapfile -t names < <("$ORVANE_LOOKUP_TOOL" --list-variables)
[ ${#names[@]} -gt 0 ] || { echo "demo: $ORVANE_LOOKUP_TOOL gave no variables" >&2; exit 1; }

# The pages: server-side includes echo the request's environment, nothing else is needed.
# The box asks for /lookup?ip=ADDRESS, which the server answers with this same page, asked
# for again with the address as X-Forwarded-For (see <Location "/lookup"> below).
{
    cat <<'EOF'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>mod_orvane demo</title>
<style>body{font-family:sans-serif;margin:2em}td,th{padding:2px 12px;text-align:left}
tr:nth-child(even){background:#f2f2f2}code{background:#eee;padding:1px 4px}
form{margin:1em 0}input{font-size:1em;padding:2px 4px}</style></head>
<body><h1>mod_orvane demo</h1>
<form action="/lookup" method="get"><label>Look up an address:
<input name="ip" size="42" placeholder="8.8.8.8 or 2001:4860:4860::8888"
value="<!--#echo encoding="entity" var="ORVANE_IP" -->"></label>
<button type="submit">Look up</button></form>
<p>The variables mod_orvane published for this request. The demo takes the address from
<code>X-Forwarded-For</code> when present (<code>OrvaneDetectProxy On</code>), for example
<code>curl -H 'X-Forwarded-For: 8.8.8.8' http://127.0.0.1:PORT/</code>; a browser on this
machine comes from 127.0.0.1, which the database knows as "-": type an address in the box
to see what a visitor from there gets.
Plain text: <a href="/vars.txt">/vars.txt</a>.</p>
<table><tr><th>Variable</th><th>Value</th></tr>
EOF
    for n in "${names[@]}"; do
        echo "<tr><td>$n</td><td><!--#echo encoding=\"entity\" var=\"$n\" --></td></tr>"
    done
    echo '</table>'
    echo "$ATTRIBUTION"
    echo '</body></html>'
} | sed "s/PORT/$PORT/" > "$DEMO/htdocs/index.shtml"
for n in "${names[@]}"; do
    echo "$n=<!--#echo encoding=\"none\" var=\"$n\" -->"
done > "$DEMO/htdocs/vars.txt"
chmod 644 "$DEMO/htdocs/index.shtml" "$DEMO/htdocs/vars.txt"

user=""
if [ "$(id -u)" -eq 0 ]; then
    # apache2 refuses to serve as root; its children read the pages as nobody.
    user=$'User nobody\nGroup nogroup'
fi

cat > "$DEMO/conf/httpd.conf" <<EOF
# The demo's whole configuration (written by scripts/demo-site.sh).
ServerRoot "$DEMO"
ServerName 127.0.0.1
DefaultRuntimeDir "$DEMO/run"
PidFile "$DEMO/run/httpd.pid"
Mutex file:$DEMO/run default
Listen 127.0.0.1:$PORT
LoadModule mpm_event_module $MODULES/mod_mpm_event.so
LoadModule authz_core_module $MODULES/mod_authz_core.so
LoadModule dir_module $MODULES/mod_dir.so
LoadModule mime_module $MODULES/mod_mime.so
LoadModule include_module $MODULES/mod_include.so
LoadModule headers_module $MODULES/mod_headers.so
LoadModule proxy_module $MODULES/mod_proxy.so
LoadModule proxy_http_module $MODULES/mod_proxy_http.so
LoadModule Orvane_module "$MODULE"
$user
ErrorLog "$DEMO/logs/error.log"
LogFormat "%h \"%r\" %>s country=%{ORVANE_COUNTRY_SHORT}e city=\"%{ORVANE_CITY}e\" asn=%{ORVANE_ASN}e" demo
CustomLog "$DEMO/logs/access.log" demo
TypesConfig /etc/mime.types
DocumentRoot "$DEMO/htdocs"
<Directory "$DEMO/htdocs">
    Require all granted
    Options +Includes
    AddType text/html .shtml
    AddOutputFilter INCLUDES .shtml .txt
    DirectoryIndex index.shtml
</Directory>

<VirtualHost 127.0.0.1:$PORT>
    # mod_orvane's directives belong to each virtual host; nothing is inherited.
    OrvaneEnable On
    OrvaneDBFile "$DEMO_DB"
    # Believes whatever address a client sends: fine for a demo on loopback. Behind a real
    # reverse proxy use mod_remoteip with RemoteIPTrustedProxy instead.
    OrvaneDetectProxy On

    # The page's box: /lookup?ip=ADDRESS is the page, which the server asks itself for with
    # the address as the only X-Forwarded-For (a request's address is looked up as it
    # arrives, before any rule of the request could change its headers). The value is taken
    # from the query as sent, which holds no spaces or line ends: the rest of the query and
    # the form's + for spaces left out, and %3A, the colons of IPv6, decoded.
    <Location "/lookup">
        RequestHeader set X-Forwarded-For "expr=%{QUERY_STRING}"
        RequestHeader edit X-Forwarded-For "^(?:.*&)?ip=\+*([^&+]*).*$" "\$1"
        RequestHeader edit* X-Forwarded-For "%3[Aa]" ":"
        ProxyPass "http://127.0.0.1:$PORT/"
        ProxyAddHeaders Off
    </Location>
</VirtualHost>
EOF
