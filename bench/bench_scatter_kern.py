"""Throughput of scatter_kern: libm phase evaluations per second per core for isf_self
and isf_distinct (static and per-frame cells), on one thread and on all cores, set
against the bare libm rate (cos and sincos in a plain loop, compiled here with the
build's flags) and against a plain NumPy implementation of the same sums."""

import os
import shutil
import subprocess
import tempfile

import numpy as np

import scatter_kern as sk
from common import best_time, cores, report

TWO_PI = 2.0 * np.pi

LIBM_LOOP = r"""
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>
int main(int argc, char** argv) {
    // The phases to evaluate (doubles, native order), repeated reps times.
    std::FILE* f = std::fopen(argv[1], "rb");
    std::vector<double> x(1 << 16);
    const int n = static_cast<int>(std::fread(x.data(), sizeof(double), x.size(), f));
    std::fclose(f);
    const int reps = static_cast<int>(6e6 / n) + 1;
    double acc = 0.0;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r)
        for (int i = 0; i < n; ++i) acc += std::cos(x[i]);
    auto t1 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r)
        for (int i = 0; i < n; ++i) { double s, c; sincos(x[i], &s, &c); acc += s + c; }
    auto t2 = std::chrono::steady_clock::now();
    const double calls = double(n) * reps;
    std::printf("%.6g %.6g %g\n", std::chrono::duration<double>(t1 - t0).count() / calls,
                std::chrono::duration<double>(t2 - t1).count() / calls, acc);
}
"""


class BareLibm:
    """Seconds per cos and per sincos call in a plain loop over given phases on one core
    (glibc's cost depends on the size of the argument), or None without a compiler."""

    def __init__(self):
        self.dir = tempfile.mkdtemp()
        self.exe = None
        cxx = shutil.which("g++") or shutil.which("c++")
        if cxx is not None:
            src, exe = os.path.join(self.dir, "libm.cpp"), os.path.join(self.dir, "libm")
            with open(src, "w") as f:
                f.write(LIBM_LOOP)
            subprocess.run([cxx, "-O2", "-ffp-contract=off", "-fno-fast-math", src, "-o", exe, "-lm"], check=True)
            self.exe = exe

    def seconds_per_call(self, phases):
        if self.exe is None:
            return None
        path = os.path.join(self.dir, "phases.bin")
        np.ascontiguousarray(phases[: 1 << 16], dtype=np.float64).tofile(path)
        best = None
        for _ in range(3):
            c, sc, _ = subprocess.run([self.exe, path], capture_output=True, text=True, check=True).stdout.split()
            best = (float(c), float(sc)) if best is None else (min(best[0], float(c)), min(best[1], float(sc)))
        return best

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def origins(T, lags, rows):
    """(t1, k, t0) of every origin of the slice rows."""
    return [(t1, k, t1 - lag) for b, e in rows for t1 in range(max(b, 0), min(e, T)) for k, lag in enumerate(lags)
            if lag <= t1]


def numpy_self_static(unwrap, H, q_int, shell_id, nbins, lags, rows):
    q = TWO_PI * (np.linalg.inv(H) @ q_int.T).T
    out = np.zeros((len(lags), nbins))
    for t1, k, t0 in origins(unwrap.shape[0], lags, rows):
        np.add.at(out[k], shell_id, np.cos((unwrap[t1] - unwrap[t0]) @ q.T).sum(axis=0))
    return out


def numpy_distinct_static(posA, posB, q_int, shell_id, nbins, lags, rows):
    q = TWO_PI * q_int.astype(np.float64)
    out = np.zeros((len(lags), nbins))
    for t1, k, t0 in origins(posA.shape[0], lags, rows):
        pa, pb = posA[t0] @ q.T, posB[t1] @ q.T
        amount = np.cos(pa).sum(0) * np.cos(pb).sum(0) + np.sin(pa).sum(0) * np.sin(pb).sum(0)
        np.add.at(out[k], shell_id, amount)
    return out


def main():
    rng = np.random.default_rng(11)
    T, N, L = 48, 400, 6.0
    r = np.arange(-2, 3)
    q_int = np.stack(np.meshgrid(r, r, r, indexing="ij"), -1).reshape(-1, 3)
    q_int = np.ascontiguousarray(q_int[np.any(q_int != 0, axis=1)], dtype=np.int32)  # 124 rows
    shell_id = (np.floor(np.linalg.norm(q_int, axis=1)) - 1).astype(np.int32)
    nbins = int(shell_id.max()) + 1
    H = np.diag([L, L, L])
    cells = np.ascontiguousarray(np.broadcast_to(H, (T, 3, 3)))
    unwrap = np.cumsum(rng.normal(scale=0.1, size=(T, N, 3)), axis=0) + rng.uniform(0, L, size=(N, 3))
    frac = unwrap @ np.linalg.inv(H)
    posB = rng.uniform(size=(T, N, 3))
    lags = np.array([0, 1, 2, 4, 8, 16], np.int32)
    rows = [[b, b + 8] for b in range(0, T, 8)]
    t1_slices = np.array(rows, np.int32)
    q_max, dq = TWO_PI * np.sqrt(12.0) / L + 0.01, 1.0  # every row kept
    n_cores = cores()
    pairs = origins(T, lags, rows)
    n_origins, NQ = len(pairs), len(q_int)
    t0_distinct = len({t0 for _, _, t0 in pairs})  # per row in the kernel; rows here hold whole t0 ranges
    per_row_t0 = sum(len({t1 - lag for t1 in range(b, e) for lag in lags if lag <= t1}) for b, e in rows)
    print(f"T={T}, N={N}, NQ={NQ}, {len(lags)} lags, {len(rows)} rows: {n_origins} origins, "
          f"{per_row_t0} distinct (row, t0) of {t0_distinct} t0; {n_cores} cores")

    # Samples of the phases each case evaluates: self terms q.dr (small), densities 2 pi n.s.
    rng_s = np.random.default_rng(1)
    q_all = TWO_PI * q_int.astype(np.float64)
    idx = rng_s.integers(0, N, 4096)
    self_phases = ((unwrap[20, idx] - unwrap[12, idx]) @ np.linalg.inv(H)) @ q_all.T
    density_phases = frac[20, idx] @ q_all.T
    rng_s.shuffle(self_phases.ravel())
    rng_s.shuffle(density_phases.ravel())
    bare = BareLibm()
    libm_self = bare.seconds_per_call(self_phases.ravel())
    libm_density = bare.seconds_per_call(density_phases.ravel())
    bare.close()
    if libm_self is not None:
        print(f"bare libm, 1 core: cos {1 / libm_self[0]:.4g}/s on self phases, "
              f"sincos {1 / libm_density[1]:.4g}/s and cos {1 / libm_density[0]:.4g}/s on density phases")

    cases = {
        # name: (call, libm cos calls, libm sincos calls)
        "isf_self static": (lambda n: sk.isf_self(unwrap, H[None], q_int, shell_id, 0.0, 1.0, 1.0, nbins, lags, n,
                                                  t1_slices, True), n_origins * NQ * N, 0),
        "isf_self per-frame": (lambda n: sk.isf_self(unwrap, cells, q_int, None, 0.0, q_max, dq, 8, lags, n,
                                                     t1_slices, False), n_origins * NQ * N, 0),
        "isf_distinct static, cross": (
            lambda n: sk.isf_distinct(frac, posB, None, H[None], q_int, shell_id, 0.0, 1.0, 1.0, nbins, False, lags,
                                      n, t1_slices, True), 0, T * NQ * N + per_row_t0 * NQ * N),
        "isf_distinct per-frame, same": (
            lambda n: sk.isf_distinct(frac, frac, unwrap, cells, q_int, None, 0.0, q_max, dq, 8, True, lags, n,
                                      t1_slices, False), n_origins * NQ * N, T * NQ * N + n_origins * NQ * N),
    }
    numpy_refs = {
        "isf_self static": lambda: numpy_self_static(unwrap, H, q_int, shell_id, nbins, lags, rows),
        "isf_distinct static, cross": lambda: numpy_distinct_static(frac, posB, q_int, shell_id, nbins, lags, rows),
    }
    for name, (call, n_cos, n_sincos) in cases.items():
        calls = n_cos + n_sincos
        t1, res = best_time(lambda: call(1))
        tn, _ = best_time(lambda: call(n_cores))
        report(f"{name}, 1 thread", calls, t1, "libm calls")
        report(f"{name}, {n_cores} threads", calls, tn, "libm calls")
        line = f"    per core: {calls / t1:.4g}/s (1 thread), {calls / tn / n_cores:.4g}/s ({n_cores} threads)"
        if libm_self is not None:
            # cos calls are self terms, sincos calls densities
            bare = n_cos * libm_self[0] + n_sincos * libm_density[1]
            line += f"; bare libm time / kernel time on 1 thread: {bare / t1:.1%}"
        print(line)
        if name in numpy_refs:
            t_np, ref = best_time(numpy_refs[name], repeat=1)
            print(f"    numpy: {t_np * 1e3:.1f} ms; ratio {t_np / t1:.2f}x (1 thread), {t_np / tn:.2f}x "
                  f"({n_cores} threads)")
            assert np.allclose(res[0] * N * res[1], ref, rtol=1e-8, atol=1e-6 * N)


if __name__ == "__main__":
    main()
