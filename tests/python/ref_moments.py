"""Plain NumPy references of the displacement-moment kernels, written from their definitions.

Where the kernels promise a summation order (sums over atoms in selection order, over
frame pairs by ascending later frame, from 0.0), the references add in that order with
element-wise operations or Python floats, so that with one worker the results agree bit
for bit; np.sum, which adds pairwise, is avoided there.  Atom selections are passed as a
list of atom indices in selection order (repeats allowed).
"""

import itertools

import numpy as np


def all_lags(T):
    return np.arange(T, dtype=np.int32)


def ref_sum_pos(pos, atoms):
    """S[t] = sum of pos[t, a] over the selection, atoms added in order from 0.0 in double."""
    pos = np.asarray(pos).astype(np.float64)
    s = np.zeros((pos.shape[0], 3))
    for a in atoms:
        s = s + pos[:, a, :]
    return s


def _drift_disp(drift, T, lag):
    """c(t0 + lag) - c(t0) for every origin t0, (T - lag, 3); zeros without a drift centre."""
    if drift is None:
        return np.zeros((T - lag, 3))
    drift = np.asarray(drift, dtype=np.float64)
    return drift[lag:] - drift[: T - lag]


def _displacements(pos, atoms, lag, drift):
    """Drift-corrected single-atom displacements (T - lag, N_sel, 3) in double."""
    p = np.asarray(pos).astype(np.float64)[:, list(atoms), :]
    T = p.shape[0]
    return (p[lag:] - p[: T - lag]) - _drift_disp(drift, T, lag)[:, None, :]


def _seq_sum(values):
    """Sequential Python-float sum from 0.0 (IEEE double additions in order)."""
    total = 0.0
    for v in values:
        total += float(v)
    return total


def _per_pair_atom_sums(values):
    """Sum over the atom axis (axis 1) of a (pairs, N_sel) array, atoms in order from 0.0."""
    s = np.zeros(values.shape[0])
    for i in range(values.shape[1]):
        s = s + values[:, i]
    return s


def ref_alpha2(pos, lags, atoms, drift=None):
    """(alpha2, m2, m4) per lag: m2 = <r^2>, m4 = <r^4> over origins and selected atoms,
    alpha2 = 3 m4 / (5 m2^2) - 1 where m2 > 0, else 0."""
    T = np.asarray(pos).shape[0]
    n_sel = len(atoms)
    out = np.zeros((3, len(lags)))
    for q, lag in enumerate(int(v) for v in lags):
        if lag == 0:
            continue
        d = _displacements(pos, atoms, lag, drift)
        r2 = (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]
        s2 = _seq_sum(_per_pair_atom_sums(r2))
        s4 = _seq_sum(_per_pair_atom_sums(r2 * r2))
        inv = 1.0 / (float(T - lag) * float(n_sel))
        m2, m4 = s2 * inv, s4 * inv
        out[1, q], out[2, q] = m2, m4
        if m2 > 0:
            out[0, q] = (m4 * 3.0) / (m2 * (m2 * 5.0)) - 1.0
    return out[0], out[1], out[2]


def ref_cmsd(sum_pos, lags, n_sel, drift=None):
    """cMSD tensor (L, 3, 3) from the summed positions S: the mean over origins of
    dS_a dS_b / N_sel with dS = (S(t0 + l) - S(t0)) - N_sel (c(t0 + l) - c(t0))."""
    S = np.asarray(sum_pos, dtype=np.float64)
    T = S.shape[0]
    out = np.zeros((len(lags), 3, 3))
    for q, lag in enumerate(int(v) for v in lags):
        if lag == 0:
            continue
        dS = (S[lag:] - S[: T - lag]) - _drift_disp(drift, T, lag) * float(n_sel)
        inv = 1.0 / (float(n_sel) * float(T - lag))
        for a in range(3):
            for b in range(3):
                out[q, a, b] = _seq_sum(dS[:, a] * dS[:, b]) * inv
    return out


def ref_mean_disp(sum_pos, lags, n_sel, drift=None):
    """Mean drift-corrected displacement per lag from the summed positions, summed over
    the origins in ascending order and scaled by the reciprocals 1/(N_sel n) and 1/n."""
    S = np.asarray(sum_pos, dtype=np.float64)
    T = S.shape[0]
    out = np.zeros((len(lags), 3))
    for q, lag in enumerate(int(v) for v in lags):
        if lag == 0:
            continue
        n = T - lag
        for a in range(3):
            mean = _seq_sum(S[lag:, a] - S[:n, a]) * (1.0 / (float(n_sel) * float(n)))
            if drift is not None:
                mean = mean - _seq_sum(_drift_disp(drift, T, lag)[:, a]) * (1.0 / float(n))
            out[q, a] = mean
    return out


def ref_kappa4(pos, lags, atoms, drift=None, sum_pos=None):
    """(kappa, mean_disp, covariance) per lag by the definition of the fourth cumulant:
    e = d - mean_disp, m_ab = <e_a e_b>, M_abcd = <e_a e_b e_c e_d>,
    kappa_abcd = M_abcd - (m_ab m_cd + m_ac m_bd + m_ad m_bc).
    The mean comes from `sum_pos` (the summed positions of the selection when None).
    Moments use einsum, so they agree with the kernel up to rounding only."""
    S = ref_sum_pos(pos, atoms) if sum_pos is None else sum_pos
    mean = ref_mean_disp(S, lags, len(atoms), drift)
    L = len(lags)
    kappa, cov = np.zeros((L, 3, 3, 3, 3)), np.zeros((L, 3, 3))
    for q, lag in enumerate(int(v) for v in lags):
        if lag == 0:
            continue
        e = (_displacements(pos, atoms, lag, drift) - mean[q]).reshape(-1, 3)
        m = np.einsum("ia,ib->ab", e, e) / len(e)
        M = np.einsum("ia,ib,ic,id->abcd", e, e, e, e) / len(e)
        cov[q] = m
        kappa[q] = (
            M
            - np.einsum("ab,cd->abcd", m, m)
            - np.einsum("ac,bd->abcd", m, m)
            - np.einsum("ad,bc->abcd", m, m)
        )
    return kappa, mean, cov


# Component order of the normalised moments that kappa_from_moments takes.
SECOND = ("xx", "yy", "zz", "xy", "xz", "yz")
FOURTH = ("xxxx", "xxxy", "xxxz", "xxyy", "xxyz", "xxzz", "xyyy", "xyyz", "xyzz", "xzzz",
          "yyyy", "yyyz", "yyzz", "yzzz", "zzzz")


def kappa_from_moments(m, M):
    """The 3x3x3x3 cumulant from normalised second moments m and fourth moments M (dicts
    keyed by the component names above), each distinct entry evaluated in the published
    grouping with the exact multiples 2m = m + m and 3m, as Python float operations."""
    xx, yy, zz, xy, xz, yz = (m[c] for c in SECOND)
    k = {
        "xxxx": M["xxxx"] - (3.0 * xx) * xx,
        "xxxy": M["xxxy"] - (3.0 * xx) * xy,
        "xxxz": M["xxxz"] - (3.0 * xx) * xz,
        "xxyy": (M["xxyy"] - xx * yy) - (xy + xy) * xy,
        "xxyz": (M["xxyz"] - xx * yz) - (xy + xy) * xz,
        "xxzz": (M["xxzz"] - xx * zz) - (xz + xz) * xz,
        "xyyy": M["xyyy"] - (3.0 * yy) * xy,
        "xyyz": (M["xyyz"] - xz * yy) - (xy + xy) * yz,
        "xyzz": (M["xyzz"] - xy * zz) - (xz + xz) * yz,
        "xzzz": M["xzzz"] - xz * (3.0 * zz),
        "yyyy": M["yyyy"] - (3.0 * yy) * yy,
        "yyyz": M["yyyz"] - (3.0 * yy) * yz,
        "yyzz": (M["yyzz"] - yy * zz) - (yz + yz) * yz,
        "yzzz": M["yzzz"] - yz * (3.0 * zz),
        "zzzz": M["zzzz"] - zz * (3.0 * zz),
    }
    out = np.zeros((3, 3, 3, 3))
    for idx in itertools.product(range(3), repeat=4):
        out[idx] = k["".join(sorted("xyz"[i] for i in idx))]
    return out
