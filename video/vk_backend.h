#pragma once
// The Vulkan 1.1 back end. It draws the same pages, places, display picture and presentation as
// the OpenGL back end with the same shader sources, built ahead of time to SPIR-V. Every Vulkan
// call goes through `vk_timed_call`. Without a window (tests, CI) there is no surface and no
// swapchain: `present` runs the frame's work and shows nothing.
//
// Frames: two slots, each with a command buffer, a fence and one half of each ring; `present`
// submits the current slot and switches, so the host records frame n + 1 while the GPU draws
// frame n. All per-frame data reaches the GPU through three rings mapped once and used as bump
// allocators per half; a half that runs full mid-frame is submitted and waited for, and the
// operation goes on with the whole half free.

#include "platform/vulkan.h"
#include "video/video_backend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// Makes a Vulkan back end (no Vulkan call until `init`).
std::unique_ptr<IVideoBackend> create_vk_backend();

namespace vk_choice {

/// The back end's error text: name + " (VkResult " + decimal + ")".
std::string error_text(const char* name, VkResult result);

/// What the device choice sees of one physical device.
struct DeviceCandidate {
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    /// Per queue family: graphics bit, and whether it can present to the surface.
    struct Family {
        bool graphics = false;
        bool present = false;
    };
    std::vector<Family> families;
};

/// The first device with a graphics family that can present (the first such family), a later
/// one only when it ranks strictly higher (2 discrete, 1 other). False without one.
bool choose_device(const std::vector<DeviceCandidate>& devices, int* device, std::uint32_t* family,
                   int* rank);
/// FIFO with vsync; else IMMEDIATE, MAILBOX, FIFO, the first offered.
VkPresentModeKHR choose_present_mode(bool vsync, const std::vector<VkPresentModeKHR>& offered);
/// max(minImageCount + 1, 3), lowered to a nonzero maxImageCount.
std::uint32_t choose_image_count(const VkSurfaceCapabilitiesKHR& caps);
/// The first format, B8G8R8A8_UNORM / SRGB_NONLINEAR when offered or when none is.
VkSurfaceFormatKHR choose_surface_format(const std::vector<VkSurfaceFormatKHR>& offered);
/// The surface's current extent, or the window size when the surface leaves it to us.
VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& caps, int window_width, int window_height);

}  // namespace vk_choice

class VkBackend final : public IVideoBackend {
public:
    VkBackend();
    ~VkBackend() override;
    VkBackend(const VkBackend&) = delete;
    VkBackend& operator=(const VkBackend&) = delete;

    // --- Seams for tests, set before the operation they affect ---

    /// The loader `init` opens.
    std::string loader_name = platform::kVulkanLoader;
    /// Makes the n-th image creation from now (1 = the next) fail, and `fail_images` - 1 more
    /// after it; 0: none.
    int fail_image_at = 0;
    int fail_images = 1;
    /// Makes the `fail_call_at`-th call (1 = the next) of the named function return
    /// `fail_result` instead of reaching the driver: one of "vkQueueSubmit", "vkWaitForFences",
    /// "vkAcquireNextImageKHR", "vkQueuePresentKHR" and "vkCreateSwapchainKHR".
    std::string fail_call;
    int fail_call_at = 1;
    VkResult fail_result = VK_ERROR_DEVICE_LOST;
    /// Makes the n-th mapping of buffer memory from now fail; 0: none.
    int fail_map_at = 0;
    /// False: `init` takes the device as one without BC texture compression.
    bool offer_bc_compression = true;

    // --- State for tests ---

    PagePlaces& places(int page) { return places_[slot_of(page)]; }
    bool page_narrow(int page) const { return page_narrow_[slot_of(page)]; }
    bool has_page_targets() const { return targets_ok_; }
    bool has_query_pool() const { return query_pool_ != VK_NULL_HANDLE; }
    bool has_swapchain() const { return swapchain_ != VK_NULL_HANDLE; }
    int current_slot() const { return slot_; }
    int window_width() const { return window_width_; }
    int window_height() const { return window_height_; }
    bool swapchain_out_of_date() const { return swap_out_of_date_; }
    VkExtent2D swapchain_extent() const { return swap_extent_; }
    VkPresentModeKHR present_mode() const { return present_mode_; }
    int page_width() const { return options_.scale * (2 * options_.margin + 512); }
    int page_height() const { return options_.scale * 512; }

    // --- IVideoBackend ---

    const char* name() override { return "Vulkan"; }
    bool init(platform::Window* window, const VideoOptions& options, std::string* error) override;
    void shutdown() override;
    void resize(int width, int height) override;
    bool set_options(const VideoOptions& options, std::string* error) override;
    void upload_palette(const std::uint32_t* colours, int first, int last) override;
    bool create_replacement_arrays(int width, int height, int layers, bool bc7, int ref_width,
                                   int ref_height, int mip_levels) override;
    void upload_replacement_layer(int layer, const void* data) override;
    void upload_reference_layer(int layer, const void* rgba) override;
    void upload_texture_rows(const std::uint8_t* texture_ram, int first_row, int last_row) override;
    void set_overlay_offsets(int left, int centre, int right) override;
    void draw_overlay(int page, const std::uint16_t* overlay, int first_row, int last_row) override;
    void draw(int page, const GpuQuad* quads, int count) override;
    void draw_depth(int page, const GpuQuad* quads, int count, const GpuQuad* depth_quads,
                    int depth_count, bool keep_depth_writes, int places) override;
    void occlude(int page, const GpuQuad* quads, int count) override;
    void draw_unordered(int page, const GpuQuad* quads, int count) override;
    void draw_under(int page, const GpuQuad* masks, int mask_count, const GpuQuad* cutouts,
                    int cutout_count, const GpuQuad* quads, int count) override;
    void draw_shadows(int page, const GpuQuad* quads, int count) override;
    void latch(int page, int rows) override;
    void copy_page(int from, int to) override;
    void upload_overlay(const std::uint16_t* overlay) override;
    void present(int width, int rows) override;
    void clear_margins(int page) override;
    bool set_overlay_callback(std::function<void()>&& callback) override;
    void flush() override {}
    void enable_gpu_timing(bool) override {}
    void set_debug_flags(int flags) override { debug_flags_ = flags; }
    double last_swap_ms() override { return -1.0; }
    double gpu_frame_ms() override { return gpu_frame_ms_; }
    double gpu_ms(int) override { return -1.0; }
    int presented_frames() override { return 0; }
    void swap_times(double* start, double* end) override;
    bool pop_present_time(int*, double*) override { return false; }
    bool pop_gpu_frame(int*, double[6]) override { return false; }
    bool readback(std::vector<std::uint32_t>& pixels, int* width, int* height) override;
    bool lost(std::string* error) override;

    /// Instance-ring room of one slot: 16 MiB, 174762 quads.
    static constexpr std::uint64_t kInstanceHalf = 0x1000000;
    static constexpr std::uint64_t kStageHalf = 0x2000000;
    static constexpr std::uint64_t kParamHalf = 0x100000;
    /// From this many quads plus depth quads `draw_depth` draws a plain `draw`: the instance
    /// half's room halved.
    static constexpr int kDepthGroupLimit = 87382;

private:
    struct GpuImage {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
    };
    struct HostBuffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        std::uint8_t* mapped = nullptr;
        std::uint64_t size = 0;
    };
    enum Ring { kInstance = 0, kStage = 1, kParam = 2 };

    // Set-up (vk_backend.cpp)
    bool create_device(std::string* error);
    bool create_frame_objects(std::string* error);
    bool create_sampled_images(std::string* error);
    bool create_samplers(std::string* error);
    bool create_render_passes(std::string* error);
    bool create_descriptors(std::string* error);
    bool create_pipelines(std::string* error);
    bool create_page_targets(std::string* error);
    void destroy_page_targets();
    bool create_swapchain(std::string* error);
    void destroy_swapchain();
    void release();
    bool memory_type(std::uint32_t allowed, VkMemoryPropertyFlags wanted, std::uint32_t* index);
    bool create_buffer(HostBuffer* buffer, std::uint64_t size, VkBufferUsageFlags usage,
                       bool mapped, std::string* error);
    void destroy_buffer(HostBuffer* buffer);
    bool create_image(GpuImage* image, int width, int height, VkFormat format,
                      VkImageUsageFlags usage, std::string* error,
                      VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT);
    bool create_array_image(GpuImage* image, int width, int height, int layers, std::string* error,
                            VkFormat format = VK_FORMAT_R8G8B8A8_UNORM, int levels = 1);
    void destroy_image(GpuImage* image);
    struct ImageShape {
        int width, height, layers, levels;
        VkFormat format;
        VkImageUsageFlags usage;
        VkImageAspectFlags aspect;
    };
    /// One 2D image with its memory and a view over all of it; `array`: a 2D-array view, and
    /// the array names in the error texts.
    bool make_image(GpuImage* image, const ImageShape& shape, bool array, std::string* error);
    bool create_framebuffer(VkRenderPass pass, const VkImageView* views, int count, int width,
                            int height, VkFramebuffer* framebuffer);
    void update_descriptors();
    void write_descriptor_set(VkDescriptorSet set, VkImageView view0, VkSampler sampler0,
                              VkImageView view1, VkSampler sampler1);
    void write_fixed_sets();
    bool create_placeholders();
    bool move_arrays_to_rest(int repl_levels, int layers);
    /// True when the test seam makes this call of `function` fail.
    bool seam_fails(const char* function);
    /// Ends the back end's work: `text` is what `lost` reports; no call reaches the driver any
    /// more but the release. Returns false.
    bool lose(const std::string& text);
    bool usable() const { return device_ != VK_NULL_HANDLE && lost_.empty(); }

    // The frame (vk_frame.cpp)
    void select_slot(int slot);
    void begin_frame();
    /// False when the device was lost (the commands may not have run).
    bool submit_and_wait();
    void wait_slot(int slot);
    void reset_cursors();
    std::uint32_t push_params(const Params& block);
    void image_barrier(VkImage image, VkImageLayout from, VkImageLayout to,
                       VkPipelineStageFlags src_stages, VkPipelineStageFlags dst_stages,
                       VkAccessFlags src_access, VkAccessFlags dst_access,
                       VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT, int level = 0,
                       int levels = 1, int layer = 0, int layers = 1);
    /// Empties the stage half under "stage-full" when `bytes` no longer fit it.
    void make_stage_room(std::uint64_t bytes);
    std::uint64_t stage_upload(VkImage image, const void* source, std::uint32_t row_bytes,
                               std::uint32_t width, std::uint32_t first_row, std::uint32_t rows);
    void upload_layer(VkImage image, std::uint32_t width, std::uint32_t rows,
                      std::uint32_t row_bytes, int layer, const std::uint8_t* data, int level);
    void copy_colour(VkImage from, VkImage to, std::uint32_t width, std::uint32_t height);

    // The draw passes (vk_draw.cpp)
    void begin_page_pass(int slot, const VkRect2D* scissor);
    void clear_page_depth(int slot);
    enum class PlaceRule { take, draw, occlude };
    /// Places by the page's rule (take, draw or occlude); a restart clears the page's depth.
    std::int32_t claim_places(int slot, PlaceRule rule, int n);
    /// The batch loop of every quad pass: `base` for each batch, with pb.x at the batch's first
    /// place when `place` is not negative; the pipeline kQuads splits batches by blending.
    void draw_quads(int slot, const GpuQuad* quads, int count, const Params& base,
                    std::int32_t place, int pipeline);
    int instance_room() const;
    void empty_instance_half();
    /// Quads of the next batch: the instance half's room, emptied first when it holds fewer
    /// than a small batch.
    int batch_room(int remaining);
    /// Copies the quads to the instance ring and binds them with the pipeline and set.
    void bind_quads(VkPipeline pipeline, VkDescriptorSet set, std::uint32_t params_offset,
                    const GpuQuad* quads, int count);
    int scissor_left(int slot) const;
    int drawn_rows() const;

    int slot_of(int page) const { return page_slot(page, options_.interpolate); }
    int pages() const { return options_.interpolate ? 3 : 2; }
    int mask_width() const { return mask_scale_ * (2 * options_.margin + 512); }
    int mask_height() const { return mask_scale_ * 512; }

    bool page_narrow_[3] = {false, false, false};
    bool display_narrow_ = false;
    int latched_rows_ = 512;
    PagePlaces places_[3];
    std::vector<GpuQuad> scratch_;
    int debug_flags_ = 0;
    int overlay_offsets_[3] = {0, 0, 0};
    platform::Window* window_ = nullptr;
    VideoOptions options_;
    int window_width_ = 1, window_height_ = 1;
    bool targets_ok_ = false;
    std::string lost_;  ///< the failed call and its result, "" while the device works
    int mask_scale_ = 2;

    VkInstance instance_ = VK_NULL_HANDLE;
    VkSurfaceKHR surface_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkPhysicalDeviceLimits limits_{};
    VkPhysicalDeviceMemoryProperties memory_{};
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    std::uint32_t family_ = 0;
    int device_rank_ = 0;
    bool depth_clamp_ = false, anisotropy_ = false, bc_ = false;

    VkCommandPool command_pool_ = VK_NULL_HANDLE;
    VkCommandBuffer cmd_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    bool recording_ = false;
    bool submitted_[2] = {false, false};
    VkCommandBuffer command_buffers_[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkFence fences_[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    // One per slot: with 0x10 the previous frame's wait on its semaphore may still pend when the
    // next acquisition signals one.
    VkSemaphore image_available_[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    int slot_ = 0;
    VkQueryPool query_pool_ = VK_NULL_HANDLE;
    bool timestamps_written_[2] = {false, false};
    double gpu_frame_ms_ = -1.0;
    std::uint64_t half_start_[3] = {0, 0, 0}, half_end_[3] = {0, 0, 0};
    std::uint64_t cursor_[3] = {0, 0, 0};
    std::uint32_t param_stride_ = 64;
    std::vector<VkSemaphore> render_finished_;
    HostBuffer rings_[3];

    GpuImage texture_ram_, palette_, overlay_, repl_array_, ref_array_;
    int repl_width_ = 0, repl_height_ = 0, ref_width_ = 0, ref_height_ = 0, repl_levels_ = 1;
    bool bc7_ = false;
    VkSampler nearest_ = VK_NULL_HANDLE, linear_ = VK_NULL_HANDLE, trilinear_ = VK_NULL_HANDLE;
    VkRenderPass page_pass_ = VK_NULL_HANDLE, mask_pass_ = VK_NULL_HANDLE,
                 swap_pass_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
    VkDescriptorSet quad_set_ = VK_NULL_HANDLE, overlay_set_ = VK_NULL_HANDLE,
                    present_set_ = VK_NULL_HANDLE, mask_sets_[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};

    enum PipelineIndex {
        kQuads,
        kQuadsBlended,
        kLateDepth,
        kLateDepthOnly,
        kLateDepthNoWrite,
        kUnder,
        kCutout,
        kOccluder,
        kShadowMask,
        kDarken,
        kBlur,
        kOverlay,
        kPresent,
        kQuadsPlain,  ///< quads with PLAIN_QUADS: batches neither blended nor replaced
        kPipelines
    };
    VkPipeline pipelines_[kPipelines] = {};

    GpuImage page_colour_[3], page_depth_[3], display_, masks_[2];
    VkFramebuffer page_framebuffers_[3] = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkFramebuffer mask_framebuffers_[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};

    VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
    VkSurfaceFormatKHR surface_format_{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    VkExtent2D swap_extent_{0, 0};
    VkPresentModeKHR present_mode_ = VK_PRESENT_MODE_FIFO_KHR;
    std::vector<VkImage> swap_images_;
    std::vector<VkImageView> swap_views_;
    std::vector<VkFramebuffer> swap_framebuffers_;
    bool swap_out_of_date_ = false;
};
