# Sourced by scripts/demo.sh and scripts/bench.sh: korvo as the service of
# a loopback state folder (scripts/loopback.sh create) in front of a
# stand-in.
#   loopback_facts STATE                 the LOOPBACK_* values as variables
#   service_setup BUILD V9PORT PASSWORD  korvo's configuration in
#       $LOOPBACK_ETC/korvo.json (its path in $config, Git's exec path in
#       $git_exec) and the service account korvo-user's ticket; the state's
#       var folder is then handed to the account.

loopback_facts() {
  local k v
  # Values may hold blanks.
  while IFS='=' read -r k v; do declare -g "$k=$v"; done < "$1/env"
}

service_setup() {
  local build=$1 v9port=$2 password=$3
  config=$LOOPBACK_ETC/korvo.json
  git_exec=$(git --exec-path)
  cat > "$config" <<JSON
{
  "korvo": {
    "log": {"path": "$LOOPBACK_VAR/log/korvo.log", "levels": ["0"]},
    "reposDir": "$LOOPBACK_REPOS",
    "v9Port": "127.0.0.1:$v9port",
    "v9TicketsFile": "$LOOPBACK_VAR/tickets",
    "v9TrustFile": "$LOOPBACK_VAR/trust",
    "authKeysFile": "$LOOPBACK_AUTHORIZED_KEYS",
    "gitExecPath": "$git_exec",
    "envPath": "$LOOPBACK_SERVICE_PATH",
    "authGroup": "",
    "serverId": "",
    "minDiskSpace": "0"
  },
  "v9qb": {"log": {"path": "$LOOPBACK_VAR/log/v9qb.log", "levels": ["0"]}}
}
JSON
  chmod 0644 "$config"
  printf '%s\n' "$password" | "$build/korvo-client-tool" login -p "127.0.0.1:$v9port" -u korvo-user \
      --tickets "$LOOPBACK_VAR/tickets" --trust "$LOOPBACK_VAR/trust" > /dev/null
  chown -R "$LOOPBACK_ACCOUNT:$LOOPBACK_ACCOUNT" "$LOOPBACK_VAR"
}
