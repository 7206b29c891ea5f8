# The OS account of the service in the end-to-end tests, the demo and the
# benchmarks: sshd logs Git users in as it and Apache runs the CGI as it.
# Sourced by the scripts; the tests ask scripts/loopback.sh for it.
KORVO_ACCOUNT=korvo
KORVO_ACCOUNT_HOME=/var/lib/korvo
