// The Vulkan back end's frame: slots, rings, uploads, latch, copy_page, present and readback.

#include "video/vk_backend.h"
#include "video/vk_private.h"

#include <algorithm>
#include <cstring>

namespace {

// Records one frame at a time into the command buffer of the current slot and hands it to the GPU.
// Uploads, latches and page copies open the recording through begin_frame and append to it;
// uploads first copy their bytes into that slot's half of a mapped ring. Present submits the
// recording with a fence and turns to the other slot, while a full ring or a readback submits
// early and waits, staying on the same slot. The first failed call checked here is kept as a loss,
// after which begin_frame opens nothing more. Images rest in the shader-read layout between these
// operations.
constexpr std::uint64_t kStageGrain = 256;

// Rounds up to the next multiple of grain, which must not be zero: with a grain of 256, 0 stays 0,
// 256 stays 256 and 300 becomes 512.
std::uint64_t round_up(std::uint64_t bytes, std::uint64_t grain) {
    return (bytes + grain - 1) / grain * grain;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Slots and recording

void VkBackend::select_slot(int slot) {
    slot_ = slot;
    cmd_ = command_buffers_[slot];
    fence_ = fences_[slot];
    // Each ring is one buffer split between the two slots, so the CPU can fill one half while the
    // GPU still reads the other. Slot 0 gets the range from 0 to kHalf, slot 1 the range from
    // kHalf to twice that. The order of this table has to match the ring indices, such as kStage
    // and kParam, that are used with cursor_.
    static constexpr std::uint64_t kHalf[3] = {kInstanceHalf, kStageHalf, kParamHalf};
    for (int r = 0; r < 3; ++r) {
        half_start_[r] = static_cast<std::uint64_t>(slot) * kHalf[r];
        half_end_[r] = half_start_[r] + kHalf[r];
    }
    reset_cursors();
}

// Makes the whole half writable again. This is right only when the GPU has finished with the slot,
// since new data then overwrites what earlier commands read.
void VkBackend::reset_cursors() {
    for (int r = 0; r < 3; ++r) cursor_[r] = half_start_[r];
}

// Counts down the calls of one named function and fails a single one. With fail_call_at at 2, the
// first matching call lowers it to 1 and passes, the second lowers it to 0 and fails, and later
// ones pass because the count is no longer positive.
bool VkBackend::seam_fails(const char* function) {
    if (fail_call_at <= 0 || fail_call != function) return false;
    return --fail_call_at == 0;
}

// Keeps the first error text, so a follow-up failure cannot hide the cause. Clearing recording_
// makes a later submit_and_wait report the loss instead of ending a command buffer. The result is
// always false, so that a caller can return it directly as its own failure.
bool VkBackend::lose(const std::string& text) {
    if (lost_.empty()) lost_ = text;
    targets_ok_ = false;
    recording_ = false;
    return false;
}

bool VkBackend::lost(std::string* error) {
    if (lost_.empty()) return false;
    if (error) *error = lost_;
    return true;
}

// Can be called before any recording step, as it does nothing while a recording is open. Otherwise
// it opens the current slot's command buffer.
void VkBackend::begin_frame() {
    // After a loss nothing is recorded any more; the passes see no page targets.
    if (recording_ || !lost_.empty()) return;
    // A command buffer must not be reset while the GPU still executes it, and the slot's ring half
    // may still be read, so the fence comes first.
    if (submitted_[slot_]) {
        wait_slot(slot_);
        reset_cursors();
    }
    VKC(vkResetCommandBuffer, cmd_, VkCommandBufferResetFlags{0});
    auto bi = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VKC(vkBeginCommandBuffer, cmd_, static_cast<const VkCommandBufferBeginInfo*>(&bi));
    recording_ = true;
    if (query_pool_) {
        // Each slot owns two neighbouring queries, start and end: slot 0 has 0 and 1, slot 1 has 2
        // and 3. They must be reset before they are written again, and Vulkan allows that reset
        // only outside a render pass.
        const std::uint32_t first = 2u * static_cast<std::uint32_t>(slot_);
        VKC(vkCmdResetQueryPool, cmd_, query_pool_, first, 2u);
        VKC(vkCmdWriteTimestamp, cmd_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, query_pool_, first);
    }
}

// Runs what has been recorded so far and blocks until the GPU is done, after which the same slot's
// ring halves are free again. It leaves no recording open, so a caller that wants to go on has to
// call begin_frame. With nothing recorded it submits nothing and just tells whether the device is
// still usable.
bool VkBackend::submit_and_wait() {
    if (!recording_) return lost_.empty();
    VKC(vkEndCommandBuffer, cmd_);
    recording_ = false;
    auto si = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd_;
    // A submission that failed never signals its fence: waiting for it would never end.
    VkResult r = VKR(vkQueueSubmit, queue_, 1u, static_cast<const VkSubmitInfo*>(&si), fence_);
    if (r != VK_SUCCESS) return lose(vk_choice::error_text("vkQueueSubmit", r));
    r = VKR(vkWaitForFences, device_, 1u, static_cast<const VkFence*>(&fence_), VK_TRUE,
            UINT64_MAX);
    if (r != VK_SUCCESS) return lose(vk_choice::error_text("vkWaitForFences", r));
    // The same fence serves the slot's next submission, and vkQueueSubmit demands an unsignalled
    // one. Since the wait is already over, submitted_ is not set on this path.
    VKC(vkResetFences, device_, 1u, static_cast<const VkFence*>(&fence_));
    reset_cursors();
    return true;
}

// Waits for a frame that present submitted, collects its GPU time and makes the fence ready for
// reuse. A slot with no pending submission returns at once; its fence would never signal.
void VkBackend::wait_slot(int slot) {
    if (!submitted_[slot]) return;
    const VkResult waited = VKR(vkWaitForFences, device_, 1u,
                                static_cast<const VkFence*>(&fences_[slot]), VK_TRUE, UINT64_MAX);
    if (waited != VK_SUCCESS) {
        // Clearing the flag keeps later calls from waiting again on a fence whose wait has failed.
        submitted_[slot] = false;
        lose(vk_choice::error_text("vkWaitForFences", waited));
        return;
    }
    if (query_pool_ && timestamps_written_[slot]) {
        std::uint64_t stamps[2] = {0, 0};
        // Without the wait flag the call reports not-ready when a result is missing, and
        // gpu_frame_ms_ then keeps its previous value. The 8 is the distance in bytes between the
        // two 64-bit results.
        const VkResult r =
            VKC(vkGetQueryPoolResults, device_, query_pool_, 2u * static_cast<std::uint32_t>(slot),
                2u, sizeof(stamps), static_cast<void*>(stamps), VkDeviceSize{8},
                VkQueryResultFlags{VK_QUERY_RESULT_64_BIT});
        if (r == VK_SUCCESS) {
            // timestampPeriod is in nanoseconds per tick, and the last factor turns nanoseconds
            // into milliseconds: 4,000,000 ticks at a period of 1.0 give 4 ms.
            gpu_frame_ms_ = static_cast<double>(stamps[1] - stamps[0]) *
                            static_cast<double>(limits_.timestampPeriod) * 0.000001;
        }
        timestamps_written_[slot] = false;
    }
    VKC(vkResetFences, device_, 1u, static_cast<const VkFence*>(&fences_[slot]));
    submitted_[slot] = false;
}

// Copies a parameter block into the ring and returns its byte offset from the start of the buffer,
// not of the slot's half, for use as a dynamic descriptor offset. A full half forces a submit and
// a new recording, which loses bound state and cannot happen inside a render pass. Call it before
// vkCmdBeginRenderPass and before binding anything.
std::uint32_t VkBackend::push_params(const Params& block) {
    if (cursor_[kParam] + param_stride_ > half_end_[kParam]) {
        ScopedPhase phase("ubo-full", slot_,
                          static_cast<std::int64_t>(cursor_[kParam] - half_start_[kParam]));
        submit_and_wait();
        begin_frame();
    }
    std::memcpy(rings_[kParam].mapped + cursor_[kParam], &block, sizeof(Params));
    const auto offset = static_cast<std::uint32_t>(cursor_[kParam]);
    // Blocks lie param_stride_ apart rather than sizeof(Params), because Vulkan requires dynamic
    // offsets to keep to the device's alignment.
    cursor_[kParam] += param_stride_;
    return offset;
}

void VkBackend::image_barrier(VkImage image, VkImageLayout from, VkImageLayout to,
                              VkPipelineStageFlags src_stages, VkPipelineStageFlags dst_stages,
                              VkAccessFlags src_access, VkAccessFlags dst_access,
                              VkImageAspectFlags aspect, int level, int levels, int layer,
                              int layers) {
    // Records into cmd_, so a recording must be open. The two stage masks order the work before
    // and after, the access masks say which writes become visible to which accesses, and the
    // layout change happens in between. The old layout must be the one the image really has, or
    // its contents may be lost. levels and layers are counts starting at level and layer.
    auto b = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    // The image stays with the same queue family, so no ownership transfer takes place.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, static_cast<std::uint32_t>(level),
                          static_cast<std::uint32_t>(levels), static_cast<std::uint32_t>(layer),
                          static_cast<std::uint32_t>(layers)};
    VKC(vkCmdPipelineBarrier, cmd_, src_stages, dst_stages, VkDependencyFlags{0}, 0u,
        static_cast<const VkMemoryBarrier*>(nullptr), 0u,
        static_cast<const VkBufferMemoryBarrier*>(nullptr), 1u,
        static_cast<const VkImageMemoryBarrier*>(&b));
}

// ---------------------------------------------------------------------------------------------
// Uploads

void VkBackend::make_stage_room(std::uint64_t bytes) {
    // The request must not be larger than one half, because the size is not tested again after the
    // flush. When the space is short, everything recorded so far is run, and the cursor returns to
    // the start of the half. Callers therefore must read cursor_ only after this call.
    if (cursor_[kStage] + bytes <= half_end_[kStage]) return;
    ScopedPhase phase("stage-full", slot_,
                      static_cast<std::int64_t>(cursor_[kStage] - half_start_[kStage]));
    submit_and_wait();
    begin_frame();
}

// Replaces whole rows of a single-layer image at mip level 0 and returns the ring space used,
// padding included. The image must be in the shader-read layout and is put back into it, so
// several uploads in one frame can follow each other and draws recorded later see the new texels.
std::uint64_t VkBackend::stage_upload(VkImage image, const void* source, std::uint32_t row_bytes,
                                      std::uint32_t width, std::uint32_t first_row,
                                      std::uint32_t rows) {
    begin_frame();
    const std::uint64_t bytes = std::uint64_t(row_bytes) * rows;
    // Room is made before the copy and the barriers, since a flush moves the cursor and starts a
    // new command buffer.
    make_stage_room(bytes);
    std::memcpy(rings_[kStage].mapped + cursor_[kStage], source, bytes);
    image_barrier(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_READ_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT);
    // Row length and image height stay zero, which tells Vulkan that the rows are tightly packed.
    // row_bytes must therefore equal width times the texel size.
    VkBufferImageCopy copy{};
    copy.bufferOffset = cursor_[kStage];
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageOffset = {0, static_cast<std::int32_t>(first_row), 0};
    copy.imageExtent = {width, rows, 1};
    VKC(vkCmdCopyBufferToImage, cmd_, rings_[kStage].buffer, image,
        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1u, static_cast<const VkBufferImageCopy*>(&copy));
    image_barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_SHADER_READ_BIT);
    // Vulkan wants the buffer offset of a copy to be a multiple of the texel block size. Steps of
    // 256 keep that for the 1, 2, 4 and 16 byte blocks used here.
    const std::uint64_t used = round_up(bytes, kStageGrain);
    cursor_[kStage] += used;
    return used;
}

void VkBackend::upload_palette(const std::uint32_t* colours, int first, int last) {
    first = std::clamp(first, 0, 32767);
    last = std::clamp(last, 0, 32767);
    // The palette image holds 256 colours in a row, so the range grows to whole rows. For colours
    // 300 to 600, r0 is 1 and r1 is 2: two rows are sent, starting at colour 256 and covering 256
    // to 767, which is 2048 bytes. The source must hold those extra colours too.
    const int r0 = first >> 8, r1 = last >> 8;
    const int rows = r1 - r0 + 1;
    ScopedPhase phase("palette", 0, std::int64_t(std::max(rows, 0)) * 1024);
    if (!usable() || !colours || rows <= 0) return;
    stage_upload(palette_.image, colours + (first & ~255), 1024, 256,
                 static_cast<std::uint32_t>(r0), static_cast<std::uint32_t>(rows));
}

void VkBackend::upload_texture_rows(const std::uint8_t* texture_ram, int first_row, int last_row) {
    first_row = std::clamp(first_row, 0, 16383);
    last_row = std::clamp(last_row, 0, 16383);
    // One row is 256 bytes, one per texel. Rows 100 to 103 give four rows, or 1024 bytes from
    // offset 25600. A reversed range gives zero or less and uploads nothing.
    const int rows = last_row - first_row + 1;
    ScopedPhase phase("textures", 0, std::int64_t(std::max(rows, 0)) * 256);
    if (!usable() || !texture_ram || rows <= 0) return;
    stage_upload(texture_ram_.image, texture_ram + std::size_t(first_row) * 256, 256, 256,
                 static_cast<std::uint32_t>(first_row), static_cast<std::uint32_t>(rows));
}

void VkBackend::upload_overlay(const std::uint16_t* overlay) {
    // 512 by 512 texels of two bytes each make the 524288 bytes; the overlay is sent whole every
    // time.
    ScopedPhase phase("overlay", 0, 524288);
    if (!usable() || !overlay) return;
    stage_upload(overlay_.image, overlay, 1024, 512, 0, 512);
}

bool VkBackend::create_replacement_arrays(int width, int height, int layers, bool bc7,
                                          int ref_width, int ref_height, int mip_levels) {
    if (!usable()) return false;
    int levels = mip_levels < 2 ? 1 : mip_levels;
    // Recorded commands may still use the old arrays, so they are run first. The idle wait then
    // covers the other slot's frame as well, and only after that can the images be destroyed.
    submit_and_wait();
    VKC(vkDeviceWaitIdle, device_);
    destroy_image(&repl_array_);
    destroy_image(&ref_array_);
    bc7_ = bc7;
    std::string ignored;
    const bool made =
        width > 0 && height > 0 && layers > 0 && ref_width > 0 && ref_height > 0 && (!bc7 || bc_) &&
        create_array_image(&repl_array_, width, height, layers, &ignored,
                           bc7 ? VK_FORMAT_BC7_UNORM_BLOCK : VK_FORMAT_R8G8B8A8_UNORM, levels) &&
        create_array_image(&ref_array_, ref_width, ref_height, layers, &ignored);
    // Either array failing, a size of zero or less, or BC7 without bc_ undoes both. Placeholders
    // keep the descriptors pointing at real images, and the zero sizes make the layer uploads
    // return early.
    if (!made) {
        destroy_image(&repl_array_);
        destroy_image(&ref_array_);
        create_placeholders();
        bc7_ = false;
        levels = 1;
        width = height = ref_width = ref_height = 0;
    }
    repl_width_ = width;
    repl_height_ = height;
    ref_width_ = ref_width;
    ref_height_ = ref_height;
    repl_levels_ = levels;
    // New images have no defined contents or layout, while upload_layer expects the shader-read
    // layout from the start. The placeholders are treated as having one layer.
    move_arrays_to_rest(levels, made ? layers : 1);
    // The descriptors still refer to the destroyed images and have to be rewritten before the next
    // draw.
    write_fixed_sets();
    update_descriptors();
    return repl_width_ > 0;
}

void VkBackend::upload_layer(VkImage image, std::uint32_t width, std::uint32_t rows,
                             std::uint32_t row_bytes, int layer, const std::uint8_t* data,
                             int level) {
    // Only the one mip level of the one layer changes layout, so the others stay readable. The
    // barrier is recorded once, before the loop: a flush between chunks does not matter, because
    // an image keeps its layout across submissions.
    begin_frame();
    image_barrier(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_READ_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, level, 1, layer, 1);
    // Splits the level into pieces of about 16 MiB at most, so that a large layer can pass through
    // the ring. At 8192 bytes a row a chunk holds 2048 rows, and a level of 3000 rows goes in two
    // copies of 2048 and 952.
    std::uint32_t chunk = std::min<std::uint32_t>(0x1000000u / std::max(row_bytes, 1u), rows);
    // BC7 stores blocks of 4 by 4 texels, so each copy must start at a row divisible by four. The
    // lower bound of four also keeps the loop moving when the division gives zero.
    chunk = std::max(chunk / 4 * 4, 4u);
    for (std::uint32_t y = 0; y < rows; y += chunk) {
        const std::uint32_t n = std::min(chunk, rows - y);
        const std::uint64_t bytes = std::uint64_t(n) * row_bytes;
        make_stage_room(bytes);
        // After a loss in the flush no command buffer is open, so nothing more may be recorded.
        if (!lost_.empty()) return;
        std::memcpy(rings_[kStage].mapped + cursor_[kStage], data + std::size_t(y) * row_bytes,
                    bytes);
        VkBufferImageCopy copy{};
        copy.bufferOffset = cursor_[kStage];
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, static_cast<std::uint32_t>(level),
                                 static_cast<std::uint32_t>(layer), 1};
        copy.imageOffset = {0, static_cast<std::int32_t>(y), 0};
        copy.imageExtent = {width, n, 1};
        VKC(vkCmdCopyBufferToImage, cmd_, rings_[kStage].buffer, image,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1u, static_cast<const VkBufferImageCopy*>(&copy));
        cursor_[kStage] += round_up(bytes, kStageGrain);
    }
    image_barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, level, 1, layer, 1);
}

void VkBackend::upload_replacement_layer(int layer, const void* data) {
    // A BC7 block takes 16 bytes for 16 texels, which is one byte a texel; RGBA takes four.
    const int texel_bytes = bc7_ ? 1 : 4;
    ScopedPhase phase("replace", layer, std::int64_t(repl_width_) * repl_height_ * texel_bytes);
    if (repl_width_ <= 0 || !data || !usable()) return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The data holds the mip levels one after another, largest first, without gaps. For an RGBA
    // array of 1024 by 512, level 1 is 512 by 256 and starts 2097152 bytes in. The caller must
    // supply all repl_levels_ levels.
    for (int i = 0; i < repl_levels_; ++i) {
        const auto w = static_cast<std::uint32_t>(std::max(repl_width_ >> i, 1));
        const auto h = static_cast<std::uint32_t>(std::max(repl_height_ >> i, 1));
        upload_layer(repl_array_.image, w, h, w * texel_bytes, layer, bytes, i);
        bytes += std::size_t(w) * h * texel_bytes;
    }
}

void VkBackend::upload_reference_layer(int layer, const void* rgba) {
    ScopedPhase phase("reference", layer, std::int64_t(ref_width_) * ref_height_ * 4);
    if (ref_width_ <= 0 || !rgba || !usable()) return;
    upload_layer(ref_array_.image, static_cast<std::uint32_t>(ref_width_),
                 static_cast<std::uint32_t>(ref_height_),
                 static_cast<std::uint32_t>(ref_width_) * 4, layer,
                 static_cast<const std::uint8_t*>(rgba), 0);
}

// ---------------------------------------------------------------------------------------------
// Latch, copy_page

void VkBackend::copy_colour(VkImage from, VkImage to, std::uint32_t width, std::uint32_t height) {
    // Either image may just have been drawn to or sampled, so the barriers wait for both kinds of
    // use before the copy and hold back both after it. The two images must differ, as one image
    // cannot be source and destination layout at once.
    constexpr VkPipelineStageFlags kOutFrag =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    constexpr VkAccessFlags kWriteRead =
        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_SHADER_READ_BIT;
    constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    image_barrier(from, kRead, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kOutFrag,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, kWriteRead, VK_ACCESS_TRANSFER_READ_BIT);
    image_barrier(to, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kOutFrag,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, kWriteRead, VK_ACCESS_TRANSFER_WRITE_BIT);
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = region.srcSubresource;
    region.extent = {width, height, 1};
    VKC(vkCmdCopyImage, cmd_, from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, to,
        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1u, static_cast<const VkImageCopy*>(&region));
    image_barrier(to, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  kOutFrag, VK_ACCESS_TRANSFER_WRITE_BIT, kWriteRead);
    image_barrier(from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kRead, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  kOutFrag, VK_ACCESS_TRANSFER_READ_BIT, kWriteRead);
}

void VkBackend::latch(int page, int rows) {
    ScopedPhase phase("latch", page, 0);
    if (!targets_ok_) return;
    begin_frame();
    const int slot = slot_of(page);
    // The clamp keeps at least one row, as a copy of zero height is not allowed. Page images are
    // scaled, so 480 rows at a scale of 2 copy 960 lines. Lines of display_ below that are not
    // touched.
    latched_rows_ = std::clamp(rows, 1, 512);
    // Taken along with the picture, so that drawing to the page later with another width does not
    // change how the latched picture is shown.
    display_narrow_ = page_narrow_[slot];
    // All columns, also of a narrow page: the present shows only its centre then.
    copy_colour(page_colour_[slot].image, display_.image, static_cast<std::uint32_t>(page_width()),
                static_cast<std::uint32_t>(latched_rows_ * options_.scale));
}

void VkBackend::copy_page(int from, int to) {
    // Pages above 1 take part only when interpolation is on; otherwise the request is dropped.
    if (!options_.interpolate && (from > 1 || to > 1)) return;
    ScopedPhase phase("copy page", to, 0);
    if (!targets_ok_) return;
    begin_frame();
    const int a = slot_of(from), b = slot_of(to);
    // The narrow flag describes the page's contents and has to travel with them.
    page_narrow_[b] = page_narrow_[a];
    if (a == b) return;
    copy_colour(page_colour_[a].image, page_colour_[b].image,
                static_cast<std::uint32_t>(page_width()),
                static_cast<std::uint32_t>(page_height()));
}

// ---------------------------------------------------------------------------------------------
// Present, readback

void VkBackend::present(int width, int rows) {
    ScopedPhase phase("present", 0, 0);
    if (!usable()) return;
    // Re-making the swapchain is put off until here, before an image is acquired. The idle wait
    // makes sure that no submitted frame still uses the old framebuffers.
    if (swap_out_of_date_ && surface_) {
        VKC(vkDeviceWaitIdle, device_);
        // Without a swapchain no picture could ever be shown again.
        std::string error;
        if (!create_swapchain(&error)) {
            lose(error);
            return;
        }
    }
    if (swapchain_) {
        begin_frame();
        // There are two slots, so the exclusive or gives the other one: 0 becomes 1 and 1 becomes
        // 0. Waiting for it here limits the queue to one earlier frame. With the debug bit set the
        // wait is left to begin_frame, when that slot is next recorded.
        const int other = slot_ ^ 1;
        if (!(debug_flags_ & 0x10)) {
            ScopedPhase wait("wait-prev", 0, 0);
            wait_slot(other);
        }
        std::uint32_t index = 0;
        const VkSemaphore available = image_available_[slot_];
        // The wait may have ended in a loss, and an image acquired after that would never be
        // presented.
        if (!lost_.empty()) return;
        const VkResult acquired = VKR(vkAcquireNextImageKHR, device_, swapchain_, UINT64_MAX,
                                      available, VkFence{VK_NULL_HANDLE}, &index);
        if (acquired == VK_ERROR_DEVICE_LOST || acquired == VK_ERROR_SURFACE_LOST_KHR) {
            lose(vk_choice::error_text("vkAcquireNextImageKHR", acquired));
            return;
        }
        if (acquired == VK_SUCCESS || acquired == VK_SUBOPTIMAL_KHR) {
            // A suboptimal image is still shown; the swapchain is re-made before the next one.
            if (acquired == VK_SUBOPTIMAL_KHR) swap_out_of_date_ = true;
            VkClearValue clear{};
            auto rbi = vk_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
            rbi.renderPass = swap_pass_;
            rbi.framebuffer = swap_framebuffers_[index];
            rbi.renderArea = {{0, 0}, swap_extent_};
            rbi.clearValueCount = 1;
            rbi.pClearValues = &clear;
            std::uint32_t offset = 0;
            // The parameters go in before the render pass begins, since push_params may have to
            // submit the command buffer.
            if (targets_ok_) {
                const WindowFit fit = fit_window(window_width_, window_height_, width, rows,
                                                 options_, narrow, display_narrow_);
                offset =
                    push_params(present_params(fit, window_width_, window_height_, options_, true));
            }
            VKC(vkCmdBeginRenderPass, cmd_, static_cast<const VkRenderPassBeginInfo*>(&rbi),
                VK_SUBPASS_CONTENTS_INLINE);
            // Without page targets the window stays black.
            if (targets_ok_) {
                const VkViewport viewport{0.0f,
                                          0.0f,
                                          static_cast<float>(window_width_),
                                          static_cast<float>(window_height_),
                                          0.0f,
                                          1.0f};
                const VkRect2D scissor{{0, 0}, swap_extent_};
                VKC(vkCmdSetViewport, cmd_, 0u, 1u, static_cast<const VkViewport*>(&viewport));
                VKC(vkCmdSetScissor, cmd_, 0u, 1u, static_cast<const VkRect2D*>(&scissor));
                VKC(vkCmdBindPipeline, cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_[kPresent]);
                VKC(vkCmdBindDescriptorSets, cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS,
                    pipeline_layout_, 0u, 1u, static_cast<const VkDescriptorSet*>(&present_set_),
                    1u, static_cast<const std::uint32_t*>(&offset));
                VKC(vkCmdDraw, cmd_, 4u, 1u, 0u, 0u);
            }
            VKC(vkCmdEndRenderPass, cmd_);
            if (query_pool_) {
                VKC(vkCmdWriteTimestamp, cmd_, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, query_pool_,
                    2u * static_cast<std::uint32_t>(slot_) + 1u);
                // Marks both queries as written, so that wait_slot reads them once the fence has
                // signalled. An early submit in mid-frame restarts the first stamp, so the time
                // covers the last recording only.
                timestamps_written_[slot_] = true;
            }
            VKC(vkEndCommandBuffer, cmd_);
            // Only writing to the swapchain image has to wait for the acquire; uploads and other
            // earlier stages can start before.
            const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
            auto si = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
            si.waitSemaphoreCount = 1;
            si.pWaitSemaphores = &available;
            si.pWaitDstStageMask = &wait_stage;
            si.commandBufferCount = 1;
            si.pCommandBuffers = &cmd_;
            si.signalSemaphoreCount = 1;
            // This semaphore goes by image, not by slot: presentation may still hold it after the
            // slot's fence has signalled, and it is free again only when the same image is
            // acquired once more.
            si.pSignalSemaphores = &render_finished_[index];
            const VkResult submitted =
                VKR(vkQueueSubmit, queue_, 1u, static_cast<const VkSubmitInfo*>(&si), fence_);
            if (submitted != VK_SUCCESS) {
                lose(vk_choice::error_text("vkQueueSubmit", submitted));
                return;
            }
            auto pi = vk_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
            pi.waitSemaphoreCount = 1;
            pi.pWaitSemaphores = &render_finished_[index];
            pi.swapchainCount = 1;
            pi.pSwapchains = &swapchain_;
            pi.pImageIndices = &index;
            const VkResult shown =
                VKR(vkQueuePresentKHR, queue_, static_cast<const VkPresentInfoKHR*>(&pi));
            if (shown == VK_ERROR_OUT_OF_DATE_KHR || shown == VK_SUBOPTIMAL_KHR)
                swap_out_of_date_ = true;
            recording_ = false;
            // Set even if presenting failed, because the submission itself succeeded and its fence
            // will signal.
            submitted_[slot_] = true;
            if (shown == VK_ERROR_DEVICE_LOST || shown == VK_ERROR_SURFACE_LOST_KHR) {
                lose(vk_choice::error_text("vkQueuePresentKHR", shown));
                return;
            }
            // The next frame records into the other slot while the GPU works on this one.
            select_slot(other);
            g_call_timer.presents.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (acquired == VK_ERROR_OUT_OF_DATE_KHR) swap_out_of_date_ = true;
    }
    // No image shown: the frame's work still runs.
    submit_and_wait();
}

// Copies the latched picture, not a page, into pixels at full page size, one 32-bit value per
// pixel. It stalls until the GPU has finished, and everything recorded earlier in the frame runs
// with it. On failure pixels, width and height stay unchanged.
bool VkBackend::readback(std::vector<std::uint32_t>& pixels, int* width, int* height) {
    ScopedPhase phase("readback", 0, 0);
    if (!usable() || !targets_ok_) return false;
    const int w = page_width(), h = page_height();
    HostBuffer buffer;
    std::string ignored;
    if (!create_buffer(&buffer, std::uint64_t(w) * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true,
                       &ignored))
        return false;
    begin_frame();
    image_barrier(display_.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_READ_BIT,
                  VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 1};
    VKC(vkCmdCopyImageToBuffer, cmd_, display_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
        buffer.buffer, 1u, static_cast<const VkBufferImageCopy*>(&copy));
    image_barrier(display_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_ACCESS_SHADER_READ_BIT);
    // The temporary buffer may be read or destroyed only after the copy has run, hence the wait.
    // The next begin_frame opens a new recording on the same slot.
    if (!submit_and_wait()) {
        destroy_buffer(&buffer);
        return false;
    }
    pixels.resize(std::size_t(w) * h);
    std::memcpy(pixels.data(), buffer.mapped, std::size_t(w) * h * 4);
    destroy_buffer(&buffer);
    if (width) *width = w;
    if (height) *height = h;
    return true;
}
