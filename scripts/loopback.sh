#!/usr/bin/env bash
# Our own sshd and Apache on 127.0.0.1 for the end-to-end tests, the demo and
# the benchmarks. Everything lives in one state folder: the configurations,
# the keys, the folders the service account writes, the logs.
#
#   loopback.sh create [--owner PID]   make a state folder, print its path
#   loopback.sh start STATE OPTION...  start sshd and Apache, write STATE/env
#   loopback.sh stop STATE             stop them and remove STATE
#
# With --owner, a watcher stops the servers and removes the folder as soon
# as that process is gone, so a test that is killed leaves nothing running.
#
# Between create and start the caller fills STATE/etc (files the servers and
# the service read) and STATE/var (owned by the service account: cache,
# logs, the authorized-keys file). Start options:
#   --cgi PROGRAM          the CGI for every URL; a bare name is one in STATE/bin
#   --script-alias PREFIX=PROGRAM
#                          another CGI for the URLs below /PREFIX/ (the
#                          benchmarks' plain Git beside korvo)
#   --static PREFIX=DIR    the files of DIR as they are, below /PREFIX/ (the
#                          benchmarks' plain downloads)
#   --bin FILE             copy FILE into STATE/bin, first on the CGI's PATH
#   --cgi-env NAME=VALUE   an environment variable for the CGI
#   --service-env NAME=VALUE
#                          an environment variable for both the CGI and the
#                          sessions of sshd (a plain value: no blanks)
#   --basic-auth USER      Apache checks Basic credentials itself; the
#                          password is the first line of standard input
#   --forced-command CMD   write STATE/var/authorized_keys binding the
#                          client's key to CMD
#   --keys-command BODY    sshd asks a root-owned /bin/sh script with BODY
#                          ($1 key type, $2 key) instead of reading a file
#   --timeout SECONDS      Apache's Timeout (600 by default)
# Without --forced-command or --keys-command sshd reads
# STATE/var/authorized_keys as someone else wrote it.
#
# STATE/env holds NAME=VALUE lines (LOOPBACK_*): the folders and the
# client's public key from create, the servers' ports and URLs from start;
# STATE/client/env the clean environment for git as a client (HOME, PATH,
# GIT_SSH_COMMAND, ...), for env -i.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/account.sh"
base=${KORVO_LOOPBACK_BASE:-/var/lib/korvo-loopback}
ssh_alias=korvo-loopback

die() { echo "loopback: $*" >&2; exit 1; }
# A signal ends the script through its EXIT trap, which cleans up.
trap 'exit 130' INT TERM HUP

# Paths go into configuration files and command lines unquoted.
plain_path() {
  [[ $1 =~ ^/[A-Za-z0-9/._+-]*$ ]] || die "not a plain absolute path: $1"
}

check_host() {
  [ "$(id -u)" = 0 ] || die "must run as root (it starts sshd and Apache as the service account)"
  id -u "$KORVO_ACCOUNT" >/dev/null 2>&1 ||
    die "no account $KORVO_ACCOUNT: run scripts/setup.sh"
  [ -x /usr/sbin/sshd ] && [ -x /usr/sbin/apache2 ] || die "sshd or apache2 missing: run scripts/setup.sh"
}

# A state folder is only ever one of ours: nothing else is removed by stop.
check_state() {
  local state=$1
  plain_path "$state"
  [ "$(dirname "$state")" = "$base" ] && [ -f "$state/.loopback" ] ||
    die "not a loopback state folder: $state"
}

cmd_create() {
  local owner=
  while [ $# -gt 0 ]; do
    case $1 in
      --owner) [ $# -ge 2 ] || die "create: --owner needs a process id"; owner=$2; shift 2 ;;
      *) die "create: unknown option $1" ;;
    esac
  done
  check_host
  plain_path "$base"
  # sshd accepts an AuthorizedKeysCommand and, with StrictModes, a keys file
  # only below folders that no one but root (or the account) can write.
  install -d -o root -g root -m 0711 "$base"
  state=$(mktemp -d "$base/lb.XXXXXXXX")
  trap '[ -f "$state/.done" ] || rm -rf "$state"' EXIT
  chmod 0711 "$state"
  : > "$state/.loopback"
  install -d -o root -g root -m 0755 "$state/bin"
  install -d -o root -g "$KORVO_ACCOUNT" -m 0750 "$state/etc"
  install -d -o "$KORVO_ACCOUNT" -g "$KORVO_ACCOUNT" -m 0700 \
    "$state/var" "$state/var/repos" "$state/var/log" "$state/var/tmp"
  install -d -o root -g root -m 0711 "$state/apache" "$state/apache/run" "$state/sshd"
  install -d -o root -g root -m 0700 "$state/client" "$state/client/home" "$state/client/tmp"

  ssh-keygen -q -t ed25519 -N '' -C loopback-host -f "$state/sshd/host_key"
  ssh-keygen -q -t ed25519 -N '' -C loopback-client -f "$state/client/id_ed25519"
  cat > "$state/client/home/.gitconfig" <<EOF
[user]
	name = Loopback Tester
	email = tester@127.0.0.1
[init]
	defaultBranch = main
[advice]
	detachedHead = false
EOF

  cat > "$state/env" <<EOF
LOOPBACK_STATE=$state
LOOPBACK_ACCOUNT=$KORVO_ACCOUNT
LOOPBACK_BIN=$state/bin
LOOPBACK_ETC=$state/etc
LOOPBACK_VAR=$state/var
LOOPBACK_REPOS=$state/var/repos
LOOPBACK_AUTHORIZED_KEYS=$state/var/authorized_keys
LOOPBACK_SERVICE_PATH=$(service_path "$state")
LOOPBACK_CLIENT_KEY=$(cat "$state/client/id_ed25519.pub")
EOF

  if [ -n "$owner" ]; then
    [[ $owner =~ ^[0-9]+$ ]] || die "create: --owner needs a process id"
    setsid "$here/loopback.sh" watch "$owner" "$state" </dev/null >/dev/null 2>&1 &
    echo $! > "$state/watcher.pid"
  fi
  : > "$state/.done"
  echo "$state"
}

# The PATH of the CGI, also for forced commands to export: the programs
# copied into the state folder, then git.
service_path() {
  local git_dir path=$1/bin
  git_dir=$(dirname "$(command -v git)")
  case $git_dir in
    /usr/bin|/bin) ;;
    *) path=$path:$git_dir ;;
  esac
  echo "$path:/usr/bin:/bin"
}

free_port() {
  perl -MIO::Socket::INET -e \
    'my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 1) or die "$!\n"; print $s->sockport, "\n"'
}

port_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Starts a server (in its own session, so that stop can reach its children)
# and waits until it has written its pid file and its port answers. Returns
# 2 when it could not bind its port, which another process took since
# free_port, so the caller tries another.
launch() {
  local name=$1 pidfile=$2 log=$3 port=$4
  shift 4
  rm -f "$pidfile"
  : > "$log"
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C setsid "$@" </dev/null >>"$log" 2>&1 &
  local pid=$!
  echo "$pid" > "$(dirname "$pidfile")/started.pid"
  local i
  for i in $(seq 300); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      if grep -qE 'Address already in use|Cannot bind any address|could not bind' "$log"; then
        return 2
      fi
      tail -n 20 "$log" >&2
      die "$name exited at start"
    fi
    if [ "$(cat "$pidfile" 2>/dev/null)" = "$pid" ] && port_answers "$port"; then
      return 0
    fi
    sleep 0.1
  done
  tail -n 20 "$log" >&2
  die "$name did not start within 30 seconds"
}

write_sshd_config() {
  local state=$1 port=$2 keys_command=$3 service_env=$4
  local conf=$state/sshd/sshd_config
  {
    echo "Port $port"
    echo "ListenAddress 127.0.0.1"
    echo "HostKey $state/sshd/host_key"
    echo "PidFile $state/sshd/sshd.pid"
    if [ -n "$keys_command" ]; then
      echo "AuthorizedKeysFile none"
      echo "AuthorizedKeysCommand $state/sshd/keys-command %t %k"
      echo "AuthorizedKeysCommandUser $KORVO_ACCOUNT"
    else
      echo "AuthorizedKeysFile $state/var/authorized_keys"
    fi
    cat <<EOF
AllowUsers $KORVO_ACCOUNT
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin no
StrictModes yes
AcceptEnv GIT_PROTOCOL
DisableForwarding yes
PermitTTY no
PrintMotd no
UseDNS no
LogLevel VERBOSE
# Tests open many sessions at once; the default drops some before login.
MaxStartups 200
EOF
    # sshd takes the first SetEnv line only.  The service's HOME is the
    # state's: the client library keeps what it learns of each server
    # there, and every test's server is a new one.
    echo "SetEnv HOME=$state/var TMPDIR=$state/var/tmp $(sanitizer_settings | tr '\n' ' ')$service_env"
  } > "$conf"
  chmod 0600 "$conf"
}

write_apache_config() {
  local state=$1 port=$2 cgi=$3 path=$4 auth_user=$5 aliases=$6
  shift 6
  local conf=$state/apache/httpd.conf mods=/usr/lib/apache2/modules
  {
    cat <<EOF
ServerRoot $state/apache
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile $state/apache/httpd.pid
DefaultRuntimeDir $state/apache/run
ErrorLog $state/apache/error.log
LogLevel warn
User $KORVO_ACCOUNT
Group $KORVO_ACCOUNT
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule alias_module $mods/mod_alias.so
LoadModule cgid_module $mods/mod_cgid.so
LoadModule env_module $mods/mod_env.so
LogFormat "%h %u %t \"%r\" %>s %B %D" plain
CustomLog $state/apache/access.log plain
ScriptSock $state/apache/run/cgid.sock
Timeout $apache_timeout
StartServers 1
EOF
    # The first alias that matches wins: the prefixed ones come first.
    local alias
    for alias in $aliases; do
      case $alias in
        static:*)
          alias=${alias#static:}
          printf 'Alias /%s/ %s/\n<Directory %s>\n  Require all granted\n</Directory>\n' \
              "${alias%%=*}" "${alias#*=}" "${alias#*=}" ;;
        *) echo "ScriptAlias /${alias%%=*}/ ${alias#*=}/" ;;
      esac
    done
    cat <<EOF
# The trailing slash makes the whole request path the CGI's PATH_INFO.
ScriptAlias / $cgi/
SetEnv PATH $path
# The client library keeps what it learns of each server in its home.
SetEnv HOME $state/var
SetEnv TMPDIR $state/var/tmp
EOF
    local var
    for var in "$@"; do
      echo "SetEnv ${var%%=*} \"${var#*=}\""
    done
    for var in $(sanitizer_settings); do
      echo "SetEnv ${var%%=*} ${var#*=}"
    done
    if [ -n "$auth_user" ]; then
      cat <<EOF
LoadModule auth_basic_module $mods/mod_auth_basic.so
LoadModule authn_core_module $mods/mod_authn_core.so
LoadModule authn_file_module $mods/mod_authn_file.so
LoadModule authz_user_module $mods/mod_authz_user.so
<Location />
    CGIPassAuth On
    AuthType Basic
    AuthName "korvo loopback"
    AuthBasicProvider file
    AuthUserFile $state/etc/htpasswd
    Require valid-user
</Location>
EOF
    else
      cat <<EOF
<Location />
    CGIPassAuth On
    Require all granted
</Location>
EOF
    fi
  } > "$conf"
  chmod 0600 "$conf"
}

# The sanitizer settings of the caller reach the programs the servers run:
# NAME=VALUE lines.
sanitizer_settings() {
  local var
  for var in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [ -n "${!var:-}" ] || continue
    [[ ${!var} =~ ^[A-Za-z0-9_=:./,-]*$ ]] || die "$var holds characters the configurations cannot carry"
    echo "$var=${!var}"
  done
}

# A live process, or a live member of its process group; zombies do not
# count: the servers are reparented to init, which may reap them late.
alive() {
  local pid=$1 group=$2 stat line
  local -a fields
  for stat in /proc/[0-9]*/stat; do
    [ "$group" = 1 ] || stat=/proc/$pid/stat
    { read -r line < "$stat"; } 2>/dev/null || { [ "$group" = 1 ] && continue; return 1; }
    read -r -a fields <<< "${line##*) }"
    if [ "${fields[0]}" != Z ] && { [ "$group" = 0 ] || [ "${fields[2]}" = "$pid" ]; }; then
      return 0
    fi
    [ "$group" = 1 ] || return 1
  done
  return 1
}

stop_pid() {
  local pidfile=$1
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  local i
  for i in $(seq 300); do
    alive "$pid" 0 || break
    sleep 0.1
  done
  # The server leads its own process group: what is left of it goes too.
  if alive "$pid" 1; then
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
}

stop_servers() {
  local state=$1
  stop_pid "$state/apache/started.pid"
  stop_pid "$state/sshd/started.pid"
}

cmd_start() {
  [ $# -ge 1 ] || die "start: no state folder"
  local state=$1
  shift
  check_host
  check_state "$state"
  local cgi= auth_user= forced= keys_command= have_forced=0 have_keys=0 aliases= service_env=
  apache_timeout=600
  local env_pattern='^[A-Za-z_][A-Za-z0-9_]*=[^"]*$'
  local -a bins=() cgi_env=()
  while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || die "start: $1 needs a value"
    case $1 in
      --cgi) cgi=$2 ;;
      --bin) bins+=("$2") ;;
      --script-alias)
        [[ $2 =~ ^[A-Za-z0-9._-]+=/ ]] || die "start: bad --script-alias $2"
        plain_path "${2#*=}"
        [ -x "${2#*=}" ] || die "start: the CGI ${2#*=} is not an executable file"
        aliases="$aliases ${2}" ;;
      --static)
        [[ $2 =~ ^[A-Za-z0-9._-]+=/ ]] || die "start: bad --static $2"
        plain_path "${2#*=}"
        [ -d "${2#*=}" ] || die "start: ${2#*=} is not a folder"
        aliases="$aliases static:${2}" ;;
      --cgi-env)
        [[ $2 =~ $env_pattern ]] || die "start: bad --cgi-env $2"
        cgi_env+=("$2") ;;
      --service-env)
        [[ $2 =~ ^[A-Za-z_][A-Za-z0-9_]*=[A-Za-z0-9_=:./,+-]*$ ]] || die "start: bad --service-env $2"
        cgi_env+=("$2")
        service_env="$service_env $2" ;;
      --basic-auth)
        [[ $2 =~ ^[A-Za-z0-9._-]+$ ]] || die "start: bad user name $2"
        auth_user=$2 ;;
      --forced-command) forced=$2; have_forced=1 ;;
      --keys-command) keys_command=$2; have_keys=1 ;;
      --timeout)
        [[ $2 =~ ^[1-9][0-9]{0,4}$ ]] || die "start: bad --timeout $2"
        apache_timeout=$2 ;;
      *) die "start: unknown option $1" ;;
    esac
    shift 2
  done
  [ -n "$cgi" ] || die "start: no --cgi"
  sanitizer_settings > /dev/null
  [ $have_forced = 1 ] && [ $have_keys = 1 ] && die "start: --forced-command and --keys-command exclude each other"
  [ $have_keys = 0 ] || [ -n "$keys_command" ] || die "start: empty --keys-command"
  [ ! -f "$state/apache/started.pid" ] || die "start: already started: $state"
  # A start that fails half way stops what it started.
  start_done=0
  trap '[ "$start_done" = 1 ] || stop_servers "$state"' EXIT

  local b
  for b in "${bins[@]}"; do
    install -o root -g root -m 0755 "$b" "$state/bin/"
  done
  case $cgi in
    */*) ;;
    *) cgi=$state/bin/$cgi ;;
  esac
  plain_path "$cgi"
  [ -x "$cgi" ] || die "start: the CGI $cgi is not an executable file"

  if [ -n "$auth_user" ]; then
    local password
    IFS= read -r password || die "start: --basic-auth reads the password from standard input"
    [ -n "$password" ] || die "start: empty password"
    printf '%s\n' "$password" | htpasswd -i -c -B "$state/etc/htpasswd" "$auth_user" 2>/dev/null
    chgrp "$KORVO_ACCOUNT" "$state/etc/htpasswd"
    chmod 0640 "$state/etc/htpasswd"
  fi

  local client_key client_key_file=$state/client/id_ed25519
  client_key=$(cat "$client_key_file.pub")
  local keys_file=$state/var/authorized_keys
  if [ $have_forced = 1 ]; then
    [[ $forced != *$'\n'* ]] || die "start: the forced command holds a line end"
    # In sshd's double-quoted option only \" is an escape.
    local quoted=${forced//\"/\\\"}
    printf 'command="%s",restrict,no-pty,no-port-forwarding,no-X11-forwarding,no-agent-forwarding,no-user-rc %s\n' \
      "$quoted" "$client_key" > "$keys_file"
    chown "$KORVO_ACCOUNT:$KORVO_ACCOUNT" "$keys_file"
    chmod 0600 "$keys_file"
  fi
  if [ $have_keys = 1 ]; then
    printf '#!/bin/sh\n# sshd AuthorizedKeysCommand: $1 key type, $2 key\n%s\n' "$keys_command" \
      > "$state/sshd/keys-command"
    chmod 0755 "$state/sshd/keys-command"
  fi

  # sshd's privilege separation folder.
  install -d -m 0755 /run/sshd

  local path try port
  path=$(service_path "$state")

  local ssh_port= http_port=
  for try in 1 2 3 4 5 6 7 8 9 10; do
    port=$(free_port)
    write_sshd_config "$state" "$port" "$keys_command" "$service_env"
    if launch sshd "$state/sshd/sshd.pid" "$state/sshd/sshd.log" "$port" \
         /usr/sbin/sshd -D -f "$state/sshd/sshd_config" -E "$state/sshd/sshd.log"; then
      ssh_port=$port
      break
    fi
  done
  [ -n "$ssh_port" ] || die "sshd found no free port"

  for try in 1 2 3 4 5 6 7 8 9 10; do
    port=$(free_port)
    write_apache_config "$state" "$port" "$cgi" "$path" "$auth_user" "$aliases" "${cgi_env[@]}"
    if launch apache2 "$state/apache/httpd.pid" "$state/apache/error.log" "$port" \
         /usr/sbin/apache2 -f "$state/apache/httpd.conf" -DFOREGROUND; then
      http_port=$port
      break
    fi
  done
  [ -n "$http_port" ] || die "Apache found no free port"

  # The client: the server's host key known, our key only, no prompts.
  local known=$state/client/known_hosts
  printf '[127.0.0.1]:%s %s\n' "$ssh_port" "$(cut -d' ' -f1,2 "$state/sshd/host_key.pub")" > "$known"
  cat > "$state/client/ssh_config" <<EOF
Host $ssh_alias
    HostName 127.0.0.1
    Port $ssh_port
    User $KORVO_ACCOUNT
EOF
  local ssh_command="ssh -F $state/client/ssh_config -i $client_key_file -p $ssh_port -o UserKnownHostsFile=$known -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -o BatchMode=yes"
  cat > "$state/client/env" <<EOF
HOME=$state/client/home
TMPDIR=$state/client/tmp
PATH=$path
LANG=C
LC_ALL=C
GIT_CONFIG_NOSYSTEM=1
GIT_TERMINAL_PROMPT=0
GIT_SSH_COMMAND=$ssh_command
EOF
  cat >> "$state/env" <<EOF
LOOPBACK_HTTP_PORT=$http_port
LOOPBACK_HTTP_URL=http://127.0.0.1:$http_port
LOOPBACK_SSH_PORT=$ssh_port
LOOPBACK_SSH_URL=ssh://$KORVO_ACCOUNT@127.0.0.1:$ssh_port
LOOPBACK_SSH_HOST=$ssh_alias
LOOPBACK_GIT_SSH_COMMAND=$ssh_command
EOF
  start_done=1
}

cmd_stop() {
  [ $# -eq 1 ] || die "stop: one state folder"
  local state=$1
  check_state "$state"
  if [ -f "$state/watcher.pid" ]; then
    local watcher
    watcher=$(cat "$state/watcher.pid")
    [ "$watcher" = "$$" ] || kill "$watcher" 2>/dev/null || true
  fi
  stop_servers "$state"
  rm -rf "$state"
}

# The watcher of create --owner.
cmd_watch() {
  local owner=$1 state=$2
  while alive "$owner" 0; do
    sleep 1
  done
  cmd_stop "$state"
}

[ $# -ge 1 ] || die "usage: loopback.sh create|start|stop ..."
command=$1
shift
case $command in
  create) cmd_create "$@" ;;
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  watch) cmd_watch "$@" ;;
  *) die "unknown command $command" ;;
esac
