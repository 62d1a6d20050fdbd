// The Vulkan back end on Mesa's lavapipe, without a window: set-up and its failure texts, the
// device and swapchain choices, the frame's rings, the passes in pixels against the OpenGL back
// end, and the mends of the rebuild, the map and the semaphores.

#include "video/vk_backend.h"

#include "platform/platform.h"
#include "tests/video/quad_fixtures.h"
#include "video/call_timer.h"
#include "video/gl_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

namespace {

using namespace quad_fixtures;

// The same quad an eighth of a pixel further right and down: at scales 1 and 2 no edge lies
// within float error of a pixel centre, so both back ends must agree on every pixel.
GpuQuad srect(int x0, int y0, int x1, int y1, std::uint32_t colour) {
    GpuQuad q = rect(x0, y0, x1, y1, colour);
    for (GpuQuad::Point& p : q.p) {
        p.x += 0.125f;
        p.y += 0.125f;
    }
    return q;
}

VideoOptions test_options() {
    VideoOptions o;
    o.scale = 1;
    o.smooth_output = false;
    return o;
}

// Entries outside 1..4 are zero, so a quad of entry 0 is black and reads the same as an untouched
// page. The range's end is inclusive: 0..0x7FFF uploads the whole table.
void load_palette(IVideoBackend& b) {
    std::vector<std::uint32_t> palette(0x8000, 0);
    palette[1] = kRed;
    palette[2] = kGreen;
    palette[3] = kBlue;
    palette[4] = kWhite;
    b.upload_palette(palette.data(), 0, 0x7FFF);
}

// Latches all 512 rows first, because readback returns the latched picture and not the page
// itself. Alpha is dropped and the bytes are reordered, so results compare directly with kRed and
// the other constants.
std::vector<std::uint32_t> picture(IVideoBackend& b, int page, int* width = nullptr) {
    b.latch(page, 512);
    std::vector<std::uint32_t> px;
    int w = 0, h = 0;
    EXPECT_TRUE(b.readback(px, &w, &h));
    for (std::uint32_t& p : px) p = rgb_of(p);
    if (width) *width = w;
    return px;
}

// Every test gets its own headless back end at scale 1 with the palette loaded. Tests that need
// other options call start again, which replaces it.
class VkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(start(test_options())) << error; }
    void TearDown() override {
        if (vk) vk->shutdown();
    }
    // Shuts the previous back end down before a new one is made. When init fails, vk still points
    // to the refused back end and error holds the reason; the palette is loaded only after
    // success.
    bool start(const VideoOptions& o) {
        if (vk) vk->shutdown();
        vk = std::make_unique<VkBackend>();
        if (!vk->init(nullptr, o, &error)) return false;
        load_palette(*vk);
        return true;
    }
    // Coordinates are page pixels, so they grow with the scale. Each call latches and reads the
    // whole page again; tests that check many pixels fetch the picture once instead.
    std::uint32_t at(int page, int x, int y) {
        int w = 0;
        const std::vector<std::uint32_t> px = picture(*vk, page, &w);
        return px[std::size_t(y) * w + x];
    }

    std::unique_ptr<VkBackend> vk;
    std::string error;
};

TEST_F(VkTest, HeadlessInitDrawsLatchesAndReadsBack) {
    EXPECT_STREQ(vk->name(), "Vulkan");
    EXPECT_FALSE(vk->has_swapchain());
    const GpuQuad q = rect(10, 20, 60, 70, 1);
    vk->draw(0, &q, 1);
    EXPECT_EQ(at(0, 30, 40), kRed);
    EXPECT_EQ(at(0, 5, 5), 0u);
    vk->present(512, 400);
    EXPECT_EQ(vk->gpu_frame_ms(), -1.0);
}

// --- Failure texts and the choices, as tables over the pure functions --------------------

TEST(VkInit, FailureTexts) {
    {
        VkBackend vk;
        // The message is expected to name the standard loader even though another name was tried.
        // Result -3 is VK_ERROR_INITIALIZATION_FAILED.
        vk.loader_name = "libvulkan-missing.so.1";
        std::string error;
        EXPECT_FALSE(vk.init(nullptr, test_options(), &error));
        EXPECT_EQ(error, "Vulkan loader (libvulkan.so.1) not found (VkResult -3)");
    }
    {
        // A driver list naming a missing file: no driver, the instance is refused; deleted
        // without shutdown.
        const char* old = std::getenv("VK_ICD_FILENAMES");
        // Copied into a string because setenv may invalidate the pointer getenv returned, and the
        // old value is needed to restore the environment for the tests that follow.
        const std::string kept = old ? old : "";
        setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
        auto vk = std::make_unique<VkBackend>();
        std::string error;
        EXPECT_FALSE(vk->init(nullptr, test_options(), &error));
        // -9 is VK_ERROR_INCOMPATIBLE_DRIVER, the loader's answer when no driver can be used.
        EXPECT_EQ(error, "vkCreateInstance (VkResult -9)");
        vk.reset();
        if (old)
            setenv("VK_ICD_FILENAMES", kept.c_str(), 1);
        else
            unsetenv("VK_ICD_FILENAMES");
    }
    {
        // The first map is the instance ring's: init fails there, the destructor frees the rest.
        VkBackend vk;
        vk.fail_map_at = 1;
        std::string error;
        EXPECT_FALSE(vk.init(nullptr, test_options(), &error));
        EXPECT_EQ(error, "vkMapMemory (VkResult -5)");
    }
    {
        VkBackend vk;
        // Fails the second image so that init has to give up with one image already made; -2 is
        // VK_ERROR_OUT_OF_DEVICE_MEMORY.
        vk.fail_image_at = 2;
        std::string error;
        EXPECT_FALSE(vk.init(nullptr, test_options(), &error));
        EXPECT_EQ(error, "vkCreateImage (VkResult -2)");
    }
}

TEST(VkChoice, Devices) {
    using vk_choice::DeviceCandidate;
    constexpr auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    constexpr auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    constexpr auto kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
    const DeviceCandidate::Family both{true, true}, graphics{true, false}, present{false, true};
    struct Case {
        const char* what;
        std::vector<DeviceCandidate> devices;
        int device;
        std::uint32_t family;
        int rank;
    };
    // A discrete GPU ranks 2 and the CPU device 1; among equals the first listed wins. A device
    // counts only if a single family has both graphics and present, so {graphics, present} is
    // passed over although the two flags exist separately. With {graphics, present, both} the
    // family index is 2.
    const Case cases[] = {
        {"none listed", {}, -1, 0, 0},
        {"integrated first, discrete second",
         {{kIntegrated, {both}}, {kDiscrete, {both}}},
         1,
         0,
         2},
        {"two discrete: the first", {{kDiscrete, {both}}, {kDiscrete, {graphics, both}}}, 0, 0, 2},
        {"later family presents", {{kCpu, {graphics, present, both}}}, 0, 2, 1},
        {"no family presents: skipped",
         {{kDiscrete, {graphics, present}}, {kCpu, {both}}},
         1,
         0,
         1},
        {"nothing usable", {{kDiscrete, {graphics}}, {kCpu, {present}}}, -1, 0, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no case expects, which shows that the -1 for "none" was really written
        // by the function.
        int device = -7, rank = 0;
        std::uint32_t family = 0;
        const bool found = vk_choice::choose_device(c.devices, &device, &family, &rank);
        EXPECT_EQ(found, c.device >= 0) << c.what;
        EXPECT_EQ(device, c.device) << c.what;
        // Family and rank carry no meaning when no device was found, so they are compared only
        // after a find.
        if (found) {
            EXPECT_EQ(family, c.family) << c.what;
            EXPECT_EQ(rank, c.rank) << c.what;
        }
    }
    EXPECT_EQ(vk_choice::error_text("no Vulkan device with graphics+present support",
                                    VK_ERROR_INITIALIZATION_FAILED),
              "no Vulkan device with graphics+present support (VkResult -3)");
}

TEST(VkChoice, PresentModesImageCountsFormatsExtents) {
    constexpr auto kFifo = VK_PRESENT_MODE_FIFO_KHR, kMailbox = VK_PRESENT_MODE_MAILBOX_KHR,
                   kImmediate = VK_PRESENT_MODE_IMMEDIATE_KHR;
    // lavapipe's X11 surface: IMMEDIATE, MAILBOX, FIFO, FIFO_RELAXED.
    const std::vector<VkPresentModeKHR> lavapipe = {kImmediate, kMailbox, kFifo,
                                                    VK_PRESENT_MODE_FIFO_RELAXED_KHR};
    // The first argument asks for vsync. With it FIFO is taken even if faster modes are listed;
    // without it the order is IMMEDIATE, MAILBOX, FIFO. FIFO can end the list because Vulkan
    // requires every surface to support it.
    EXPECT_EQ(vk_choice::choose_present_mode(false, lavapipe), kImmediate);
    EXPECT_EQ(vk_choice::choose_present_mode(true, lavapipe), kFifo);
    EXPECT_EQ(vk_choice::choose_present_mode(false, {kFifo, kMailbox}), kMailbox);
    EXPECT_EQ(vk_choice::choose_present_mode(false, {kFifo}), kFifo);

    struct Count {
        std::uint32_t min, max, want;
    };
    // The wanted count is one above the minimum but at least 3, and then no more than the maximum,
    // where a maximum of 0 means no limit. So 3/0 gives 4, 1/0 gives 3, and 2/2 stays at 2.
    for (const Count& c : {Count{3, 0, 4}, Count{2, 2, 2}, Count{1, 0, 3}, Count{2, 8, 3}}) {
        VkSurfaceCapabilitiesKHR caps{};
        caps.minImageCount = c.min;
        caps.maxImageCount = c.max;
        EXPECT_EQ(vk_choice::choose_image_count(caps), c.want) << c.min << "/" << c.max;
    }

    constexpr auto kSrgbSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    const VkSurfaceFormatKHR srgb{VK_FORMAT_B8G8R8A8_SRGB, kSrgbSpace},
        unorm{VK_FORMAT_B8G8R8A8_UNORM, kSrgbSpace}, rgba{VK_FORMAT_R8G8B8A8_UNORM, kSrgbSpace};
    // A UNORM format is preferred over sRGB even when it is listed later, because an sRGB target
    // would encode the colours a second time on writing.
    EXPECT_EQ(vk_choice::choose_surface_format({srgb, unorm}).format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(vk_choice::choose_surface_format({rgba, srgb}).format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(vk_choice::choose_surface_format({}).format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(vk_choice::choose_surface_format({}).colorSpace, kSrgbSpace);

    VkSurfaceCapabilitiesKHR caps{};
    // This special extent means that the surface takes its size from the swapchain, so the
    // requested 800 x 600 applies. Any other extent is used as it stands, the zero of a minimised
    // window included.
    caps.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_EQ(vk_choice::choose_extent(caps, 800, 600).width, 800u);
    caps.currentExtent = {0, 0};  // minimised
    EXPECT_EQ(vk_choice::choose_extent(caps, 800, 600).width, 0u);
}

// --- The frame, the rings and the passes in pixels ----------------------------------------

// The call log in memory while it lives: every call is logged with its phase.
class CallLog {
public:
    // Works on the one global timer, so two logs must not be alive at once. Tests open it in a
    // block of its own around the calls they want counted, which keeps set-up calls out of the
    // numbers.
    CallLog() {
        const char* out = std::getenv("ZARN_TEST_OUT");
        start_call_timer(g_call_timer, std::string(out ? out : ".") + "/vk_calls.log", 0.0,
                         "Vulkan");
    }
    ~CallLog() {
        // Stopping alone would leave the text and counters behind; the reset gives the next log an
        // empty start.
        stop_call_timer(g_call_timer);
        g_call_timer.reset();
    }
    // Lines of calls named `call` (all calls when empty) made in `phase`.
    int count(const char* call, const char* phase) const {
        int n = 0;
        std::size_t at = 0;
        const std::string& text = g_call_timer.text;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            // The last line may lack its line break; the end of the text then closes it.
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            // The spaces around the name demand a whole word, so vkCmdDraw does not also count
            // calls whose names merely begin that way. The space after the phase does the same for
            // phase names.
            if ((!*call || line.find(std::string(" ") + call + " ") != std::string::npos) &&
                line.find(std::string("phase ") + phase + " ") != std::string::npos)
                ++n;
            at = end + 1;
        }
        return n;
    }
};

// Many small quads in four colours over the page, each partly over the last.
std::vector<GpuQuad> crowd(int n) {
    std::vector<GpuQuad> quads;
    quads.reserve(n);
    for (int i = 0; i < n; ++i) {
        // The positions are fixed by i, so every run and both back ends get the same quads. For i
        // = 10 the quad starts at (370, 50), is 13 wide and 4 high, and has colour 3. The furthest
        // right edge is 479 + 31 = 510, still on the page.
        const int x = (i * 37) % 480, y = (i * 53) % 480;
        quads.push_back(srect(x, y, x + 3 + i % 29, y + 3 + (i / 7) % 23, 1 + i % 4));
    }
    return quads;
}

TEST_F(VkTest, A300000QuadCallEqualsSmallCallsAndEmptiesTheInstanceHalf) {
    const std::vector<GpuQuad> quads = crowd(300000);
    {
        CallLog log;
        // One call with more quads than half the instance ring holds must be split inside the back
        // end, with one submit in between. Page 1 gets the same quads in 300 calls of 1000, and
        // equal pictures show that the split lost nothing and kept the order.
        vk->draw(0, quads.data(), static_cast<int>(quads.size()));
        EXPECT_EQ(log.count("vkQueueSubmit", "inst-full"), 1);
    }
    for (std::size_t i = 0; i < quads.size(); i += 1000) vk->draw(1, quads.data() + i, 1000);
    EXPECT_EQ(picture(*vk, 0), picture(*vk, 1));
}

TEST_F(VkTest, AlternatingBlendBitDrawsOneBatchPerQuad) {
    std::vector<GpuQuad> quads = crowd(64);
    // Bit 16 of the texture word changes from quad to quad, so no two neighbours may share a
    // batch: 64 quads need 64 draws, each in a render pass of its own.
    for (std::size_t i = 0; i < quads.size(); ++i) quads[i].texture = (i & 1) << 16;
    CallLog log;
    vk->draw(0, quads.data(), 64);
    EXPECT_EQ(log.count("vkCmdDraw", "polygons"), 64);
    EXPECT_EQ(log.count("vkCmdBeginRenderPass", "polygons"), 64);
}

TEST_F(VkTest, LargeDepthGroupIsDrawnPlainly) {
    const std::vector<GpuQuad> quads = crowd(90000);
    const GpuQuad depth = rect(0, 0, 500, 500, 1);
    CallLog log;
    // With 90000 quads in the group, the depth quad given here must cause no attachment clear, and
    // the whole group must go out in a single draw. The counter still moves by one place per quad,
    // from 1 to 90001.
    vk->draw_depth(0, quads.data(), 90000, &depth, 1, true, 0);
    EXPECT_EQ(log.count("vkCmdClearAttachments", "depth quads"), 0);
    EXPECT_EQ(log.count("vkCmdDraw", "polygons"), 1);
    EXPECT_EQ(vk->places(0).counter, 90001);
}

TEST_F(VkTest, SixteenThousandParamBlocksEmptyTheParameterHalfOnce) {
    const GpuQuad red = rect(0, 0, 8, 8, 1), green = rect(4, 4, 12, 12, 2);
    // Stops just short of the limit in the test's name, so the log opened afterwards sees the half
    // run full. The last quad of the loop (i = 16382) is red, so the overlap at (6, 6) can be
    // green only if the three later draws arrived.
    for (int i = 0; i < 16383; ++i) vk->draw(0, i & 1 ? &green : &red, 1);
    {
        CallLog log;
        for (int i = 0; i < 3; ++i) vk->draw(0, &green, 1);
        EXPECT_EQ(log.count("vkQueueSubmit", "ubo-full"), 1);
    }
    EXPECT_EQ(at(0, 2, 2), kRed);
    EXPECT_EQ(at(0, 6, 6), kGreen);
}

// A replacement layer of 2560 x 2048 texels (20 MiB): the upper half of layer 0 red, its
// lower half green; layer 1 blue and white. Quads sample the first or the last quarter.
TEST_F(VkTest, TwoTwentyMebibyteLayersInOneFrameArriveWhole) {
    constexpr int kW = 2560, kH = 2048;
    ASSERT_TRUE(vk->create_replacement_arrays(kW, kH, 2, false, 256, 1024, 1));
    // Texels are words 0xAABBGGRR, unlike the 0xRRGGBB constants: 0xFF0000FF is red and 0xFFFF0000
    // is blue.
    const std::uint32_t colours[2][2] = {{0xFF0000FF, 0xFF00FF00}, {0xFFFF0000, 0xFFFFFFFF}};
    std::vector<std::uint32_t> layer(std::size_t(kW) * kH);
    const std::vector<std::uint32_t> no_reference(256 * 1024, 0);
    CallLog log;
    for (int l = 0; l < 2; ++l) {
        for (int y = 0; y < kH; ++y)
            std::fill_n(layer.begin() + std::size_t(y) * kW, kW, colours[l][y >= kH / 2]);
        vk->upload_replacement_layer(l, layer.data());
        vk->upload_reference_layer(l, no_reference.data());
    }
    // The first layer still fits the staging space, while the second forces one submit to make
    // room. The colours below show that neither layer was overwritten while waiting to be copied.
    EXPECT_EQ(log.count("vkQueueSubmit", "stage-full"), 1);
    std::vector<GpuQuad> quads;
    for (int l = 0; l < 2; ++l) {
        for (int quarter = 0; quarter < 2; ++quarter) {
            // Layers go across and quarters down in steps of 64, so layer 1 with the last quarter
            // covers 64..96 both ways and is read at (80, 80).
            GpuQuad q = rect(l * 64, quarter * 64, l * 64 + 32, quarter * 64 + 32, 0);
            q.flags = 0x100;  // textured
            const float t[4][2] = {{0, 0}, {256, 0}, {256, 256}, {0, 256}};
            for (int k = 0; k < 4; ++k) q.t[k] = {t[k][0], t[k][1]};
            const std::uint32_t dy = quarter ? 768 : 0;
            // The low 8 bits hold the layer plus one, which leaves 0 for quads without a
            // replacement. The row offset lies above them, with 16384 added so that negative
            // offsets fit an unsigned field. For the last quarter 768 + 16384 = 17152 is stored.
            q.edge = static_cast<std::uint32_t>(l + 1) | ((dy + 16384) << 8);
            quads.push_back(q);
        }
    }
    vk->draw(0, quads.data(), 4);
    EXPECT_EQ(at(0, 16, 16), kRed);
    EXPECT_EQ(at(0, 16, 80), kGreen);
    EXPECT_EQ(at(0, 80, 16), kBlue);
    EXPECT_EQ(at(0, 80, 80), kWhite);
}

TEST(VkReplacement, WithoutBcCompressionFallsBackToPlaceholders) {
    VkBackend vk;
    // Simulates a device without the feature. Compressed arrays are then refused, while the
    // uncompressed ones requested at the end must still be made on the same back end.
    vk.offer_bc_compression = false;
    std::string error;
    ASSERT_TRUE(vk.init(nullptr, test_options(), &error)) << error;
    EXPECT_FALSE(vk.create_replacement_arrays(256, 1024, 1, true, 256, 1024, 1));
    const std::vector<std::uint8_t> data(256 * 1024, 0xAB);
    vk.upload_replacement_layer(0, data.data());  // nothing: no array
    EXPECT_TRUE(vk.create_replacement_arrays(256, 1024, 1, false, 256, 1024, 3));
    vk.shutdown();
}

TEST_F(VkTest, FrameEdges) {
    const GpuQuad q = rect(0, 0, 100, 100, 1);
    vk->draw(0, &q, 1);
    vk->latch(0, 0);  // one row
    std::vector<std::uint32_t> px;
    int w = 0, h = 0;
    ASSERT_TRUE(vk->readback(px, &w, &h));
    EXPECT_EQ(rgb_of(px[std::size_t(0) * w + 10]), kRed);
    EXPECT_EQ(rgb_of(px[std::size_t(1) * w + 10]), 0u);  // below the latched row
    EXPECT_EQ(h, 512);
    {
        CallLog log;
        vk->copy_page(2, 0);  // no third page: nothing, not even the phase
        EXPECT_EQ(g_call_timer.calls, 0u);
    }
    // Sizes below 1 are raised to 1, which keeps a minimised window from asking for an empty
    // swapchain.
    vk->resize(0, -5);
    EXPECT_EQ(vk->window_width(), 1);
    EXPECT_EQ(vk->window_height(), 1);
    EXPECT_FALSE(vk->swapchain_out_of_date());  // 1 x 1 already
    vk->resize(640, 480);
    EXPECT_TRUE(vk->swapchain_out_of_date());
    EXPECT_FALSE(vk->set_overlay_callback([] {}));
    // Presents without a window show nothing, but run the frame and keep the slot.
    const int slot = vk->current_slot();
    vk->present(512, 400);
    vk->present(512, 400);
    EXPECT_EQ(vk->current_slot(), slot);
    EXPECT_EQ(vk->gpu_frame_ms(), -1.0);
    EXPECT_EQ(vk->presented_frames(), 0);
}

TEST_F(VkTest, OccludeWithoutOccludersStillReserves) {
    const GpuQuad small[2] = {rect(0, 0, 10, 10, 1), rect(20, 20, 30, 30, 2)};
    // The reservation follows the number of quads handed in, whether or not occlude draws anything
    // for them. The draw of the same two quads then uses it up exactly.
    vk->occlude(0, small, 2);
    EXPECT_EQ(vk->places(0).reserved, 2);
    vk->draw(0, small, 2);
    EXPECT_EQ(vk->places(0).reserved, 0);
    EXPECT_EQ(at(0, 5, 5), kRed);
    EXPECT_EQ(at(0, 25, 25), kGreen);
}

TEST_F(VkTest, PlaceOverflowClearsDepthAndRestarts) {
    // Places the cover far up the range, at 4000000 of at most 4194303, so that its depth would
    // beat any quad restarted at place 1.
    vk->places(0).counter = 4000000;
    const GpuQuad cover = rect(0, 0, 200, 200, 1);
    vk->occlude(0, &cover, 1);
    vk->draw(0, &cover, 1);
    // Leaves no room for even one more place. The next draw has to clear the depth, take place 1
    // and leave the counter at 2.
    vk->places(0).counter = kMaxPlace;
    const GpuQuad small = rect(10, 10, 20, 20, 2);
    vk->draw(0, &small, 1);  // without the clear it would lie under the cover
    EXPECT_EQ(at(0, 15, 15), kGreen);
    EXPECT_EQ(at(0, 150, 150), kRed);  // the highest places still lie inside the depth range
    EXPECT_EQ(vk->places(0).counter, 2);
}

// A narrow page (margin above 8, aspect kept) is drawn inside its 4:3 centre and 8 columns
// more; the latch still copies every column; draw_depth keeps the flag the last draw set.
TEST_F(VkTest, NarrowPagesLatchAllColumnsAndDepthGroupsKeepTheFlag) {
    VideoOptions o = test_options();
    o.margin = 86;
    ASSERT_TRUE(start(o)) << error;
    // The page is 512 + 2 * 86 = 684 wide and its centre spans 86..598. With 8 columns more, a
    // narrow page draws inside 78..606, so both of these quads lie wholly outside it.
    const GpuQuad margin_quads[2] = {rect(10, 0, 40, 20, 1), rect(640, 0, 670, 20, 1)};
    vk->draw(0, margin_quads, 2);  // not narrow yet: drawn into the margins
    vk->set_narrow(true);
    const GpuQuad centre = rect(300, 0, 340, 20, 2);
    vk->draw(0, &centre, 1);
    EXPECT_TRUE(vk->page_narrow(0));
    // Has no effect on the page yet: the flag is taken over by the next plain draw, and the depth
    // group in between still sees the narrow page.
    vk->set_narrow(false);
    const GpuQuad group = rect(10, 30, 40, 50, 3);
    vk->draw_depth(0, &group, 1, nullptr, 0, false, 0);  // still narrow: cut at column 78
    EXPECT_TRUE(vk->page_narrow(0));
    const std::vector<std::uint32_t> px = picture(*vk, 0);
    EXPECT_EQ(px[std::size_t(10) * 684 + 20], kRed);  // margin columns, latched
    EXPECT_EQ(px[std::size_t(10) * 684 + 650], kRed);
    EXPECT_EQ(px[std::size_t(10) * 684 + 320], kGreen);
    EXPECT_EQ(px[std::size_t(40) * 684 + 20], 0u);
    vk->draw(0, &group, 1);  // a plain draw decides anew
    EXPECT_FALSE(vk->page_narrow(0));
    EXPECT_EQ(picture(*vk, 0)[std::size_t(40) * 684 + 20], kBlue);
}

TEST_F(VkTest, SetOptionsRebuildsOnlyForPageGeometry) {
    const GpuQuad q = rect(0, 0, 50, 50, 1);
    vk->draw(0, &q, 1);
    VideoOptions o = test_options();
    o.look = 2;
    o.smooth_output = true;
    // None of the changed settings touches the page size, so the picture and the places must
    // survive: one quad drawn, counter at 2.
    vk->set_options(o, nullptr);
    EXPECT_EQ(at(0, 10, 10), kRed);
    EXPECT_EQ(vk->places(0).counter, 2);
    EXPECT_FALSE(vk->swapchain_out_of_date());
    // Vsync concerns just the present mode, so the swapchain is marked for rebuilding while the
    // pages stay.
    o.vsync = false;
    vk->set_options(o, nullptr);
    EXPECT_TRUE(vk->swapchain_out_of_date());
    EXPECT_EQ(vk->places(0).counter, 2);
    // Softness 0.5 -> 1.0 at scale 4: the mask scale goes from 4 to 2, the pages are rebuilt.
    o.scale = 4;
    o.shadow_softness = 0.5f;
    vk->set_options(o, nullptr);
    vk->draw(0, &q, 1);
    o.shadow_softness = 1.0f;
    vk->set_options(o, nullptr);
    EXPECT_EQ(vk->places(0).counter, 1);
    // The 50 x 50 quad covers about 200 x 200 page pixels at scale 4, so (100, 100) was red
    // before. Reading 0 here shows that the pages are new.
    EXPECT_EQ(at(0, 100, 100), 0u);
}

// --- Mends --------------------------------------------------------------------------------

// A rebuild that fails keeps the new options' other settings but the previous pages, black
// and drawn into as before; when even those cannot be made again the back end is lost.
TEST_F(VkTest, FailedRebuildFallsBackToThePreviousScale) {
    const GpuQuad q = rect(0, 0, 50, 50, 1);
    vk->draw(0, &q, 1);
    VideoOptions o = test_options();
    o.scale = 2;
    o.look = 2;
    vk->fail_image_at = 3;  // the colour image of page 1
    std::string why;
    EXPECT_FALSE(vk->set_options(o, &why));
    EXPECT_EQ(why, "vkCreateImage (VkResult -2)");
    EXPECT_TRUE(vk->has_page_targets());
    EXPECT_FALSE(vk->lost(nullptr));
    // Still the width for scale 1, not the 1024 asked for. The fallback pages are new ones, so
    // their places start again at 1 and their pixels are black.
    EXPECT_EQ(vk->page_width(), 512);
    EXPECT_EQ(vk->places(0).counter, 1);
    EXPECT_EQ(at(0, 10, 10), 0u);
    vk->draw(0, &q, 1);
    EXPECT_EQ(at(0, 40, 40), kRed);
    vk->present(512, 400);
    // The same options again succeed once the images can be made.
    EXPECT_TRUE(vk->set_options(o, &why));
    EXPECT_EQ(vk->page_width(), 1024);

    o.scale = 3;
    vk->fail_image_at = 1;
    // Two failures in a row hit both attempts: the first refuses the pages at scale 3, the second
    // the return to scale 2. Nothing is left to draw into, hence the loss.
    vk->fail_images = 2;  // the new pages and the previous ones again
    EXPECT_FALSE(vk->set_options(o, &why));
    std::string lost;
    EXPECT_TRUE(vk->lost(&lost));
    EXPECT_EQ(lost, "vkCreateImage (VkResult -2)");
    EXPECT_FALSE(vk->has_page_targets());
    // Every operation after the loss does nothing.
    vk->draw(0, &q, 1);
    vk->latch(0, 400);
    std::vector<std::uint32_t> px;
    int w = 0, h = 0;
    EXPECT_FALSE(vk->readback(px, &w, &h));
    vk->present(512, 400);
    // On a lost back end this returns true without making any pages, so its result does not tell
    // whether drawing works; callers have to ask lost.
    EXPECT_TRUE(vk->set_options(test_options(), &why));
    EXPECT_FALSE(vk->has_page_targets());
}

// A submission that failed never signals its fence: the back end is lost instead of waiting for
// ever, names the call for the host's box, and makes no further driver call.
TEST(VkLost, FailedSubmitOrWaitIsLostNotAHang) {
    struct Case {
        const char* call;
        VkResult result;
        const char* text;
    };
    const Case cases[] = {
        {"vkQueueSubmit", VK_ERROR_DEVICE_LOST, "vkQueueSubmit (VkResult -4)"},
        {"vkQueueSubmit", VK_ERROR_OUT_OF_DEVICE_MEMORY, "vkQueueSubmit (VkResult -2)"},
        {"vkWaitForFences", VK_ERROR_DEVICE_LOST, "vkWaitForFences (VkResult -4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        VkBackend vk;
        std::string error;
        ASSERT_TRUE(vk.init(nullptr, test_options(), &error)) << error;
        load_palette(vk);
        EXPECT_FALSE(vk.lost(&error));
        // Set after init and the palette upload, so that set-up runs normally and the failure
        // falls into the frame's own submit or wait.
        vk.fail_call = c.call;
        vk.fail_result = c.result;
        const GpuQuad q = rect(10, 20, 60, 70, 1);
        vk.draw(0, &q, 1);
        vk.present(512, 400);  // headless: runs the frame's work and waits for it
        std::string text;
        ASSERT_TRUE(vk.lost(&text));
        EXPECT_EQ(text, c.text);
        // Opened after the loss, so whatever it records was made by a back end that should be
        // silent.
        CallLog log;
        vk.draw(0, &q, 1);
        load_palette(vk);
        vk.latch(0, 400);
        std::vector<std::uint32_t> px;
        int w = 0, h = 0;
        EXPECT_FALSE(vk.readback(px, &w, &h));
        VideoOptions o = test_options();
        o.scale = 2;
        EXPECT_TRUE(vk.set_options(o, &error));
        vk.present(512, 400);
        // An empty call name counts every driver call of the phase. The sum covers the phases of
        // the operations above and must be zero.
        EXPECT_EQ(log.count("", "polygons") + log.count("", "palette") + log.count("", "present") +
                      log.count("", "readback") + log.count("", "latch"),
                  0);
        vk.shutdown();
    }
}

TEST_F(VkTest, FailedMapIsReportedNotWrittenThrough) {
    // The count starts from where it is set, so the maps made during SetUp do not matter and the
    // next one fails. The failure is spent on the first readback, and the second succeeds, which
    // shows that a failed map does not lose the back end.
    vk->fail_map_at = 1;  // readback's buffer
    std::vector<std::uint32_t> px;
    int w = 0, h = 0;
    EXPECT_FALSE(vk->readback(px, &w, &h));
    EXPECT_TRUE(vk->readback(px, &w, &h));
}

// --- Against the OpenGL back end ------------------------------------------------------------

struct Scenario {
    const char* name;
    VideoOptions options;
    std::function<void(IVideoBackend&)> run;
};

std::vector<Scenario> scenarios() {
    std::vector<Scenario> list;
    VideoOptions o = test_options();
    list.push_back(
        {"occluders, shadows, unordered", o, [](IVideoBackend& b) {
             const GpuQuad big = srect(0, 0, 200, 200, 1), small = srect(10, 10, 20, 20, 2);
             const GpuQuad shadow = srect(100, 100, 120, 120, 4);
             const GpuQuad stray = srect(300, 300, 310, 310, 3);
             const GpuQuad pic[2] = {big, small};
             // Reserves places for both quads, but their draws are separated by a shadow and an
             // unordered quad. Both back ends must bring the second quad back to its reserved
             // place after the interruption.
             b.occlude(0, pic, 2);
             b.draw(0, pic, 1);
             b.draw_shadows(0, &shadow, 1);
             b.draw_unordered(0, &stray, 1);
             b.draw(0, pic + 1, 1);
             const GpuQuad reversed[2] = {srect(10, 10, 20, 20, 2), srect(0, 0, 200, 200, 3)};
             b.occlude(0, reversed, 2);
             // Draws just the first of two reserved quads, so the picture also shows what an
             // occluder does to the page when its own draw does not follow.
             b.draw(0, reversed, 1);
         }});
    list.push_back({"alternating blend bit", o, [](IVideoBackend& b) {
                        std::vector<GpuQuad> quads = crowd(200);
                        for (std::size_t i = 0; i < quads.size(); ++i)
                            quads[i].texture = (i & 1) << 16;
                        b.draw(0, quads.data(), 200);
                    }});
    list.push_back(
        {"draw under masks and cut-outs", o, [](IVideoBackend& b) {
             const GpuQuad floor = srect(0, 0, 300, 300, 1);
             b.draw(0, &floor, 1);
             const GpuQuad mask = srect(50, 50, 250, 250, 0);
             const GpuQuad cut = srect(100, 100, 150, 150, 0);
             // The two covering quads meet at row 120, inside the cut-out's rows 100..150, so the
             // seam crosses the mask, the hole and the floor around them.
             const GpuQuad over[2] = {srect(0, 0, 300, 120, 2), srect(0, 120, 300, 300, 3)};
             b.draw_under(0, &mask, 1, &cut, 1, over, 2);
         }});
    list.push_back({"depth group planes", o, [](IVideoBackend& b) {
                        GpuQuad near = srect(20, 20, 120, 120, 1), far = srect(60, 60, 160, 160, 2);
                        near.zp[2] = 0.6f;
                        far.zp[2] = 0.3f;
                        GpuQuad depth = srect(140, 140, 170, 170, 0);
                        depth.zp[2] = 0.9f;
                        // The two quads overlap in 60..120 and have different plane values. They
                        // are drawn in this order, and then swapped and 200 columns further right,
                        // so the result is compared for both orders.
                        const GpuQuad group[2] = {near, far};
                        b.draw_depth(0, group, 2, &depth, 1, true, 0);
                        GpuQuad again[2] = {far, near};
                        for (GpuQuad& q : again)
                            for (auto& p : q.p) p.x += 200;
                        b.draw_depth(0, again, 2, nullptr, 0, false, 0);
                    }});
    list.push_back(
        {"shadows near the page edge", o, [](IVideoBackend& b) {
             const GpuQuad ground = srect(0, 0, 512, 512, 4);
             b.draw(0, &ground, 1);
             // Both shadows touch a page corner, where softening has to read past the border. The
             // white ground below makes the darkened area visible, as a shadow on black would not
             // show.
             const GpuQuad edge[2] = {srect(0, 0, 40, 40, 1), srect(480, 470, 512, 512, 1)};
             b.draw_shadows(0, edge, 2);
         }});
    list.push_back({"overlay with offsets", o, [](IVideoBackend& b) {
                        std::vector<std::uint16_t> overlay(512 * 512, 0);
                        for (int y = 0; y < 512; y += 3)
                            for (int x = 0; x < 512; x += 5)
                                overlay[std::size_t(y) * 512 + x] = 0x8002;
                        b.set_overlay_offsets(10, 20, 30);
                        b.draw_overlay(0, overlay.data(), 0, 511);
                    }});
    VideoOptions filtered = o;
    filtered.texture_filter = true;
    list.push_back({"texel filter", filtered, [](IVideoBackend& b) {
                        std::vector<std::uint8_t> texels(256 * 256);
                        // Alternates entries 1 and 2 along a row, which makes red and green
                        // columns one texel wide. The coordinates below are halved, so a texel
                        // spans two pixels and the filter has something to blend.
                        for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = 1 + (i & 1);
                        b.upload_texture_rows(texels.data(), 0, 255);
                        GpuQuad q = srect(0, 0, 64, 64, 0);
                        for (int k = 0; k < 4; ++k) q.t[k] = {q.p[k].x / 2, q.p[k].y / 2};
                        q.flags = 0x100;  // textured, mode 0
                        b.draw(0, &q, 1);
                    }});
    // o was copied into the scenarios above, so changing it here affects only those that follow.
    // The last one has to set the margin back to 0.
    o.margin = 86;
    list.push_back({"margins cleared, wide page", o, [](IVideoBackend& b) {
                        // Covers the full 684 columns, so that clear_margins has something to
                        // remove on both sides of the centre.
                        const GpuQuad wide = srect(0, 0, 684, 300, 1);
                        b.draw(0, &wide, 1);
                        b.clear_margins(0);
                    }});
    o.scale = 2;
    o.margin = 0;
    list.push_back({"scale 2, copy page", o, [](IVideoBackend& b) {
                        const std::vector<GpuQuad> quads = crowd(500);
                        // Draws into page 1, while the comparison looks at page 0: without the
                        // copy the picture would stay black and fail the lit check.
                        b.draw(1, quads.data(), 500);
                        b.copy_page(1, 0);
                    }});
    return list;
}

TEST(VkAgainstGl, PassesDrawTheSamePixels) {
    for (const Scenario& s : scenarios()) {
        std::vector<std::uint32_t> pictures[2];
        // The back ends run one after the other, each shut down before the next starts, and their
        // pictures are kept for the comparison below.
        for (int which = 0; which < 2; ++which) {
            std::unique_ptr<IVideoBackend> b;
            if (which == 0)
                b = std::make_unique<VkBackend>();
            else
                b = std::make_unique<GlBackend>();
            std::string error;
            ASSERT_TRUE(b->init(nullptr, s.options, &error)) << s.name << ": " << error;
            load_palette(*b);
            s.run(*b);
            pictures[which] = picture(*b, 0);
            b->shutdown();
        }
        ASSERT_EQ(pictures[0].size(), pictures[1].size()) << s.name;
        // Counts lit pixels too, because two black pictures would also agree and hide a scenario
        // that drew nothing.
        int differ = 0, lit = 0;
        for (std::size_t i = 0; i < pictures[0].size(); ++i) {
            differ += pictures[0][i] != pictures[1][i];
            lit += pictures[0][i] != 0;
        }
        EXPECT_EQ(differ, 0) << s.name;
        EXPECT_GT(lit, 0) << s.name;
    }
}

}  // namespace
