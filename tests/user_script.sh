#!/usr/bin/env bash
# A user's own script on a trajectory kept outside the checkout, run as the README
# shows: from the trajectory's directory, by tools/in-env and by tools/pelgra-python.
# The result file must appear beside the trajectory and agree with plain NumPy.
# Needs the release modules built (make build).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
case $tmp/ in "$here"/*)
    echo "user_script: the temporary directory $tmp lies inside the checkout" >&2
    exit 1 ;;
esac

# A space in the path: arguments and the working directory must pass unparsed.
data="$tmp/my data"
mkdir -p "$tmp/analysis" "$data"
cp "$here/examples/msd_of_trajectory.py" "$tmp/analysis/run.py"
cd "$data"

"$here/tools/in-env" python3.14 -c '
import numpy as np
rng = np.random.default_rng(3)
np.save("traj.npy", np.cumsum(rng.normal(scale=0.2, size=(200, 50, 3)), axis=0))
'

# The result against NumPy over every origin and atom; the walk itself predicts
# MSD = 3 lag s^2 and alpha2 = 0, which the check reports but does not rely on.
check='
import sys
import numpy as np
pos = np.load("traj.npy")
got = np.loadtxt("traj_msd.txt")
lags = got[:, 0].astype(int)
assert len(lags) > 5 and np.all(np.diff(lags) > 0), lags
for (lag, msd, alpha2) in got:
    d = pos[int(lag):] - pos[:len(pos) - int(lag)]
    r2 = np.sum(d * d, axis=-1)
    m2, m4 = r2.mean(), (r2 * r2).mean()
    assert abs(msd - m2) <= 1e-12 * m2, (lag, msd, m2)
    assert abs(alpha2 - (3 * m4 / (5 * m2 * m2) - 1)) <= 1e-9, (lag, alpha2)
ratio = got[:, 1] / (3 * lags * 0.2**2)
print(f"user_script: {sys.argv[1]}: {len(got)} lags agree with NumPy;",
      f"MSD / (3 lag s^2) from {ratio.min():.3f} to {ratio.max():.3f},",
      f"|alpha2| up to {np.abs(got[:, 2]).max():.3f}")
'

run() {  # <label> <command...>: run the example, then check what it wrote
    rm -f traj_msd.txt
    "${@:2}" ../analysis/run.py traj.npy >"$tmp/out.txt"
    grep -q "^wrote traj_msd.txt$" "$tmp/out.txt" || { cat "$tmp/out.txt"; echo "user_script: $1: no result line" >&2; exit 1; }
    "$here/tools/in-env" python3.14 -c "$check" "$1"
}

run "tools/in-env" "$here/tools/in-env" python3.14
run "tools/pelgra-python" "$here/tools/pelgra-python"
