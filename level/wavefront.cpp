// The solver's sweeps shared among threads (relaxlevel): a wavefront of
// blocks of rows down the slices, each block visited by the solver's kernel
// (relaxrows), the same bits as its sequential sweep.
//
// Role r owns rows [first[r], first[r + 1]) of every slice and visits them
// in slice z once role r - 1 has visited its rows of slice z, so that every
// voxel finds its y-1 neighbours already visited this sweep and its y+1 ones
// not yet; its x and z neighbours are the role's own. A role never overtakes
// the one before it, and the rows it reads ahead (the first row of role
// r + 1 in slice z, its own rows of slice z + 1) are not written until it
// has published slice z: role r + 1 waits for that. Each role's progress is
// the count of slices it has visited over all sweeps, stored with release
// after its rows (and their change sums) are written and waited for with
// acquire, so whatever a role reads across the boundary was published by
// its writer; through the chain of roles, the last role's count of a slice
// publishes every role's rows of it.
//
// The last role adds the slice's row sums in order once it is done with it
// and, after the sweep's last slice, takes the stop test. No role starts the
// next sweep before it is known that there is one, but that is often known
// long before the sweep ends: the changes are not negative, so the running
// total never falls as rows are added (each addition rounds to at least the
// total before it), and once it reaches 0.001 of the voxels the test cannot
// stop. The last role says so then, and the next sweep starts behind the
// current one instead of after it. A role then visits slice z of sweep s + 1
// only once it has finished its sweep s (another thread may have run it) and
// role r + 1 has visited slice z of sweep s: before that, role r + 1 still
// reads role r's last row of slice z as sweep s left it. Once the next sweep
// may start, its roles write the row sums again, and the last role reads no
// more of them.
//
// Items of a parallelfor are (sweep, role) pairs in sweep order: an item
// waits only for items before it, which were taken first (parallelfor takes
// items in index order) and so are running or done, whatever the threads
// that could be started. Up to kSweepsPerCall sweeps share a call, so that
// threads are not started for every sweep; the items of sweeps after the
// stop return at once.

#include <atomic>
#include <cstdint>
#include <new>

#include "levelcommon.h"
#include "levelwork.h"
#include "parallel.h"
#include "relaxsweep.h"

namespace level {

using namespace detail;

namespace {

// A row visited voxel by voxel costs about as much as this many rows of a
// lane path (relaxsweep_bench: about 57 ns a voxel against 14 for AVX2).
constexpr int kPlainCost = 4;

constexpr int kSweepsPerCall = 64;

// At most kSweepsPerCall items a role in one call: within an int.
constexpr int kMostRoles = 65536;

// What decided holds once a sweep's test has passed.
constexpr int64_t kStopped = INT64_MAX;

// A role's count of the slices it has visited, alone on its cache line: the
// role after it reads it while the role before it is written.
struct Progress {
    std::atomic<int64_t> slices;
    char pad[64 - sizeof(std::atomic<int64_t>)];
};

// The roles' rows: role r owns rows [first[r], first[r + 1]), visited in
// whole blocks of the lane path's W rows from first[r] and the rest voxel by
// voxel, each such row costing about kPlainCost rows of a block. The grid's
// ny rows are G = ny / W blocks and R = ny % W rows over (W is 1 on the plain
// path, where every row is a block). Under a bound B on a role's cost the
// roles are filled in order, each with as many blocks as fit and then as many
// of the rows over as fit beside them; B is the least for which at most
// `threads` roles cover the rows. The costliest role sets the pace of every
// slice, and a role more only makes the wavefront longer to fill. The rows
// depend on ny, W and threads alone. Returns the number of roles.
int64_t fill(int32_t ny, int W, int64_t B, int32_t *first)
{
    int64_t blocks = ny / W, over = ny % W, y = 0, n = 0;
    while (blocks > 0 || over > 0) {
        const int64_t b = blocks < B / W ? blocks : B / W;
        const int64_t left = (B - b * W) / kPlainCost, p = over < left ? over : left;
        if (b == 0 && p == 0) return INT64_MAX;  // B below a block's cost
        if (first) first[n] = static_cast<int32_t>(y);
        y += b * W + p;
        blocks -= b;
        over -= p;
        ++n;
    }
    if (first) first[n] = static_cast<int32_t>(y);
    return n;
}

int roles(int32_t ny, int W, int threads, Buffer<int32_t> &first)
{
    const int64_t G = ny / W, R = ny % W;
    int64_t lo = G > 0 ? W : kPlainCost, hi = G * W + R * kPlainCost;  // hi: one role
    if (hi < lo) hi = lo;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (fill(ny, W, mid, nullptr) <= threads)
            hi = mid;
        else
            lo = mid + 1;
    }
    const int64_t n = fill(ny, W, hi, nullptr);
    if (!first.allocate(n + 1)) return 0;
    fill(ny, W, hi, first.get());
    return static_cast<int>(n);
}

struct Wave {
    const float *const *J;
    const float *u, *v, *w;
    float *du, *dv, *dw;
    Grid g;
    double alpha, omega;
    RelaxPath path;
    const int32_t *first;
    int roles;
    int64_t voxels;
    double *rowsums;    // row y of slice z at z * ny + y
    Progress *done;     // per role: slices visited, s * nz + z + 1 after slice z of sweep s
    std::atomic<int64_t> decided;  // sweeps known to run, or kStopped
    int64_t sweeps;     // sweeps run (written by the last role before its last slice's count)
};

// Role r's part of sweep s.
void sweep(Wave &a, int64_t s, int r)
{
    if (s > 0 && waitfor(a.decided, s) == kStopped) return;
    const int32_t nz = a.g.n3, ny = a.g.n2, y0 = a.first[r], y1 = a.first[r + 1];
    const bool last = r == a.roles - 1, below = s > 0 && !last;
    const int64_t base = s * nz;
    if (s > 0) waitfor(a.done[r].slices, base);
    const double voxels = static_cast<double>(a.voxels);
    double total = 0;
    bool known = false;
    for (int32_t z = 0; z < nz; ++z) {
        if (r > 0) waitfor(a.done[r - 1].slices, base + z + 1);
        if (below) waitfor(a.done[r + 1].slices, base - nz + z + 1);
        double *sums = a.rowsums + static_cast<Index>(z) * ny;
        relaxrowspath(a.path, a.J[0], a.J[1], a.J[2], a.J[3], a.J[4], a.J[5], a.J[6], a.J[7],
                      a.J[8], a.u, a.v, a.w, a.alpha, a.du, a.dv, a.dw, a.omega, a.g.n1, ny, nz,
                      z, y0, y1, sums + y0);
        if (last && !known) {
            for (int32_t y = 0; y < ny; ++y) total += sums[y];
            if (total / voxels >= 0.001) {
                known = true;
                a.decided.store(s + 1, std::memory_order_release);
            }
        }
        if (last && z == nz - 1) a.sweeps = s + 1;
        a.done[r].slices.store(base + z + 1, std::memory_order_release);
    }
    if (!last || known) return;
    // The whole sweep's mean, as the total of the rows in order gives it.
    const double mean = total / voxels;
    a.decided.store(mean < 0.001 ? kStopped : s + 1, std::memory_order_release);
}

}  // namespace

bool relaxlevel(const float *const J[9], const float *u, const float *v, const float *w, Grid g,
                double sweeps, double alpha, double omega, int threads, float *du, float *dv,
                float *dw, int64_t *ran, Lanes lanes)
{
    *ran = 0;
    // As relaxsweep: a grid whose voxels do not fit in int32 visits nothing.
    const RelaxGrid grid = relaxgrid(g.n1, g.n2, g.n3);
    if (grid.voxels <= 0 || grid.voxels > INT32_MAX || !(sweeps > 0)) return true;
    const RelaxPath path = relaxrowspathfor(
        lanes == Lanes::Baseline ? RelaxPath::Sse2 : relaxbestpath(), g.n1, g.n2, g.n3);
    Buffer<int32_t> first;
    const int n = roles(g.n2, relaxrowgroup(path),
                        threads < 1 ? 1 : threads < kMostRoles ? threads : kMostRoles, first);
    Buffer<double> rowsums(Index(g.n2) * g.n3);
    Buffer<Progress> done(n);
    if (n == 0 || !rowsums || !done) return false;
    for (int r = 0; r < n; ++r) new (&done[r]) Progress{{0}, {}};
    Wave a{J, u, v, w, du, dv, dw, g, alpha, omega, path, first.get(), n, grid.voxels,
           rowsums.get(), done.get(), {0}, 0};
    for (int64_t s0 = 0; sweeps > static_cast<double>(s0);) {
        int count = 0;
        while (count < kSweepsPerCall && sweeps > static_cast<double>(s0 + count)) ++count;
        parallelfor(n, count * n, [&](int item, int) { sweep(a, s0 + item / n, item % n); });
        if (a.decided.load(std::memory_order_relaxed) == kStopped) break;
        s0 += count;
    }
    *ran = a.sweeps;
    return true;
}

}  // namespace level
