// The preparation keeps its tables' storage: once a pair of pictures has been prepared twice, a
// third preparation of it allocates nothing. Every allocation of this program is counted.

#include "interp/prepare.h"
#include "tests/interp/interp_fixture.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

TEST_F(InterpFixture, AThirdPreparationOfAPairAllocatesNothing) {
    kit::ScenePlan contents;
    contents.objects = 64;
    contents.quads_per_object = 64;
    contents.motion_3d = true;
    contents.dropped = 80;
    contents.renumbered = 40;
    contents.duplicated = 20;
    contents.added = 16;
    const kit::InterpScene s = kit::make_scene(contents);
    prepare_pair(s.before.record, s.now.record);
    in.interp_prepare(1);
    const std::uint64_t before = allocations.load();
    in.interp_prepare(1);
    EXPECT_EQ(allocations.load() - before, 0u);
    EXPECT_EQ(in.worth_drawing, 1);
    EXPECT_GT(in.found, 3000u);
}

}  // namespace
