# A Slurm cluster of one node on this machine, for scripts to source:
#
#   . scripts/slurm-local.sh
#   slurm_local_start DIR     # DIR: an empty directory that every user may enter
#   ... sbatch, srun (SLURM_CONF is exported) ...
#   slurm_local_stop          # also right for a trap: stops what was started
#
# slurm_local_start installs Debian's slurm-wlm and munge when they are
# missing, then starts munged, slurmctld and slurmd as root with every file,
# socket and port of their own under DIR (ports 16817 and 16818, talking
# over 127.0.0.1 only), and returns once sinfo calls the node idle, or fails
# after SLURM_NODE_WAIT seconds (default 60) with what sinfo says.
# slurm_local_stop stops the three daemons by the pids in their pid files
# (SIGTERM, then SIGKILL after 5 s). Needs root: slurmd runs the jobs.

slurm_local_fail() {
  echo "slurm-local: $*" >&2
  return 1
}

slurm_local_install() {
  local p missing=()
  for p in slurm-wlm munge; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  apt-get -o DPkg::Lock::Timeout=600 update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
}

slurm_local_start() {
  SLURM_LOCAL_DIR=${1:?slurm_local_start DIR}
  local dir=$SLURM_LOCAL_DIR host cpus key socket waited=0
  [ "$(id -u)" -eq 0 ] || { slurm_local_fail "needs root: slurmd starts the jobs"; return 1; }
  slurm_local_install || { slurm_local_fail "cannot install slurm-wlm and munge"; return 1; }
  command -v sbatch >/dev/null || { slurm_local_fail "sbatch is missing after installing slurm-wlm"; return 1; }
  chmod 755 "$dir"

  # munge: the system's key (made when missing) and a daemon of our own.
  mkdir -m 711 "$dir/munge" # the socket's directory: every user may reach it
  chown munge:munge "$dir/munge"
  key=/etc/munge/munge.key
  if [ ! -s "$key" ]; then
    mkdir -p /etc/munge
    mungekey --create --keyfile="$key" && chown munge:munge "$key" && chmod 400 "$key" ||
      { slurm_local_fail "cannot make a munge key"; return 1; }
  fi
  socket=$dir/munge/munge.socket
  runuser -u munge -- /usr/sbin/munged --socket="$socket" --key-file="$key" --pid-file="$dir/munge/munged.pid" \
    --log-file="$dir/munge/munged.log" --seed-file="$dir/munge/munged.seed" ||
    { slurm_local_fail "munged did not start: $(tail -n 3 "$dir/munge/munged.log" 2>/dev/null)"; return 1; }
  munge -S "$socket" -n | unmunge -S "$socket" >/dev/null || { slurm_local_fail "munge does not work"; return 1; }

  host=$(hostname -s)
  cpus=$(nproc)
  mkdir -p "$dir/spool" "$dir/state"
  export SLURM_CONF=$dir/slurm.conf
  cat >"$SLURM_CONF" <<EOF
ClusterName=vqflocal
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=16817
SlurmdPort=16818
SlurmUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=local Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
  slurmctld -f "$SLURM_CONF" || { slurm_local_fail "slurmctld did not start: $(tail -n 3 "$dir/slurmctld.log")"; return 1; }
  slurmd -f "$SLURM_CONF" || { slurm_local_fail "slurmd did not start: $(tail -n 3 "$dir/slurmd.log")"; return 1; }
  until sinfo -h -N -o %t 2>/dev/null | grep -qx idle; do
    if [ $waited -ge "${SLURM_NODE_WAIT:-60}" ]; then
      slurm_local_fail "the node did not come up within ${SLURM_NODE_WAIT:-60} s (sinfo: $(sinfo -h -N -o '%t %E' 2>&1))"
      return 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
  echo "slurm-local: node $host idle after $waited s ($cpus CPUs)"
}

slurm_local_stop() {
  local f pid
  [ -n "${SLURM_LOCAL_DIR:-}" ] || return 0
  for f in "$SLURM_LOCAL_DIR"/slurmd.pid "$SLURM_LOCAL_DIR"/slurmctld.pid "$SLURM_LOCAL_DIR"/munge/munged.pid; do
    pid=$(cat "$f" 2>/dev/null) || continue
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}

# The daemons' last log lines, for a failure's message.
slurm_local_logs() {
  local f
  for f in "$SLURM_LOCAL_DIR"/*.log "$SLURM_LOCAL_DIR"/munge/munged.log; do
    if [ -s "$f" ]; then
      echo "--- $f"
      tail -n 20 "$f"
    fi
  done
  return 0
}
