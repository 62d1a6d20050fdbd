// The Vulkan back end's draw passes. Every batch is a render pass of its own on the page's
// framebuffer, whose attachments are loaded and stored, so batches draw in their order.

#include "video/vk_backend.h"
#include "video/vk_private.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Records the draw passes for quads, occluders, depth groups, shadows, the overlay and the margins
// into the current slot's command buffer. Quad passes first claim places, which become depth
// values, then copy their quads to the instance ring in batches, push a parameter block and draw
// each batch as instanced four-vertex strips. Anything that may submit the slot, such as making
// ring room, must come before a render pass is opened. Once the device is lost the batch loops
// stop, because batch_room then returns 0. The passes share the ring cursors, the per-page places
// and narrow flags, and one scratch list of quads.
constexpr std::uint64_t kQuadBytes = sizeof(GpuQuad);
// A pass empties the instance half rather than draw batches smaller than this.
constexpr int kMinBatch = 256;

// Negative sizes become 0: cast to unsigned unchanged, a width of -1 would turn into 4294967295.
VkRect2D rect(int x, int y, int w, int h) {
    return {
        {x, y},
        {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))}};
}

VkRect2D rect(const PixelRect& r) {
    return rect(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0);
}

}  // namespace

// Pixels cut from each side of a narrow page, leaving 8 units of margin visible. With margin 20
// and scale 2 that is (20 - 8) * 2 = 24. The flag comes from the last draw_quads on the page, so
// call this after it is set.
int VkBackend::scissor_left(int slot) const {
    return page_narrow_[slot] ? (options_.margin - 8) * options_.scale : 0;
}

// Height in pixels that the quad passes may touch: the latched rows plus 8, capped at the page's
// 512. With 240 latched rows and scale 2 this is 248 * 2 = 496.
int VkBackend::drawn_rows() const {
    return std::min(latched_rows_ + 8, 512) * options_.scale;
}

// Opens a pass over the whole page and leaves it open; the caller must end it. A null scissor
// means the whole page. The viewport is the full page whatever the scissor, so clipping never
// shifts or scales what is drawn.
void VkBackend::begin_page_pass(int slot, const VkRect2D* scissor) {
    const int w = page_width(), h = page_height();
    auto rbi = vk_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    rbi.renderPass = page_pass_;
    rbi.framebuffer = page_framebuffers_[slot];
    rbi.renderArea = rect(0, 0, w, h);
    VKC(vkCmdBeginRenderPass, cmd_, static_cast<const VkRenderPassBeginInfo*>(&rbi),
        VK_SUBPASS_CONTENTS_INLINE);
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h), 0.0f, 1.0f};
    const VkRect2D whole = rect(0, 0, w, h);
    VKC(vkCmdSetViewport, cmd_, 0u, 1u, static_cast<const VkViewport*>(&viewport));
    VKC(vkCmdSetScissor, cmd_, 0u, 1u, scissor ? scissor : &whole);
}

namespace {

// Must run inside an open page pass, since vkCmdClearAttachments works only there. The cleared
// depth is 0, and the area has to lie within the pass's render area.
void clear_depth(VkCommandBuffer cmd, const VkRect2D& area) {
    VkClearAttachment clear{};
    clear.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    clear.clearValue.depthStencil = {0.0f, 0};
    const VkClearRect r{area, 0, 1};
    VKC(vkCmdClearAttachments, cmd, 1u, static_cast<const VkClearAttachment*>(&clear), 1u,
        static_cast<const VkClearRect*>(&r));
}

}  // namespace

// Opens and ends a pass of its own, so no other pass may be open when a restart of the places
// calls for it.
void VkBackend::clear_page_depth(int slot) {
    begin_page_pass(slot, nullptr);
    clear_depth(cmd_, rect(0, 0, page_width(), page_height()));
    VKC(vkCmdEndRenderPass, cmd_);
}

// Returns the first of n consecutive places. When PagePlaces restarts its numbering, the depth
// left by the old places would be compared with the new ones, so it is cleared here, before the
// caller draws. The command buffer must already be recording and no render pass may be open.
std::int32_t VkBackend::claim_places(int slot, PlaceRule rule, int n) {
    bool clear = false;
    PagePlaces& p = places_[slot];
    const std::int32_t first = rule == PlaceRule::draw      ? p.draw(n, &clear)
                               : rule == PlaceRule::occlude ? p.occlude(n, &clear)
                                                            : p.take(n, &clear);
    if (clear) clear_page_depth(slot);
    return first;
}

// Whole quads that still fit the current half; a remainder smaller than one quad is dropped by the
// division.
int VkBackend::instance_room() const {
    return static_cast<int>((half_end_[kInstance] - cursor_[kInstance]) / kQuadBytes);
}

// The wait makes the half reusable, since the GPU may still be reading quads from it. Everything
// recorded so far is submitted, so this cannot be called inside a render pass. The result of the
// wait is not looked at here; callers test lost_ instead.
void VkBackend::empty_instance_half() {
    ScopedPhase phase("inst-full", 0, 0);
    submit_and_wait();
    begin_frame();
}

// Returns 0 only after a device loss, given a positive remaining. The half is emptied below
// kMinBatch even if the remaining quads would fit: with room for 200 and 10 left to draw, it is
// still submitted first. With room for 1000 and 3000 left, the batch is 1000.
int VkBackend::batch_room(int remaining) {
    while (instance_room() < kMinBatch && lost_.empty()) empty_instance_half();
    return lost_.empty() ? std::min(instance_room(), remaining) : 0;
}

// Does not check for room: the caller must have made it, because the half cannot be emptied inside
// the pass this runs in. The quads are copied, so the source, scratch_ included, may change as
// soon as this returns.
void VkBackend::bind_quads(VkPipeline pipeline, VkDescriptorSet set, std::uint32_t params_offset,
                           const GpuQuad* quads, int count) {
    // The cursor counts from the start of the ring buffer, not of the half, so one value serves
    // both the mapped pointer and the vertex buffer offset.
    const VkDeviceSize offset = cursor_[kInstance];
    std::memcpy(rings_[kInstance].mapped + offset, quads, std::size_t(count) * kQuadBytes);
    cursor_[kInstance] += std::uint64_t(count) * kQuadBytes;
    VKC(vkCmdBindPipeline, cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    VKC(vkCmdBindDescriptorSets, cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0u, 1u,
        static_cast<const VkDescriptorSet*>(&set), 1u,
        static_cast<const std::uint32_t*>(&params_offset));
    VKC(vkCmdBindVertexBuffers, cmd_, 0u, 1u,
        static_cast<const VkBuffer*>(&rings_[kInstance].buffer),
        static_cast<const VkDeviceSize*>(&offset));
}

void VkBackend::draw_quads(int slot, const GpuQuad* quads, int count, const Params& base,
                           std::int32_t place, int pipeline) {
    // Must be set before scissor_left, which reads it. Margins of 8 or less are never cut, which
    // also keeps the scissor from going negative.
    page_narrow_[slot] = narrow && options_.keep_aspect && options_.margin > 8;
    const int left = scissor_left(slot);
    const VkRect2D scissor = rect(left, 0, page_width() - 2 * left, drawn_rows());
    const bool split = pipeline == kQuads;
    int i0 = 0;
    while (i0 < count) {
        // Room is made before the block is pushed and the pass opened, as emptying the half ends
        // the command buffer's work and starts it anew.
        int batch = batch_room(count - i0);
        if (batch == 0) return;  // the device was lost
        int chosen = pipeline;
        if (split) {
            // Blending is a pipeline of its own, and so are plain quads: a batch holds quads of
            // one kind.
            bool blended = false, plain = false;
            // Shortens the batch to the quads it can draw in one pipeline. Plain quads get the
            // plain pipeline only while texture filtering is off; otherwise they share kQuads.
            batch = quad_batch(quads + i0, count - i0, batch, &blended, &plain);
            chosen = blended ? kQuadsBlended
                             : (plain && !options_.texture_filter ? kQuadsPlain : kQuads);
        }
        Params p = base;
        // Each draw starts its instances at 0, so the batch's first place has to travel in the
        // block. With place 100 and a first batch of 300 quads, the blocks carry 100.5 and then
        // 400.5; the half keeps the value in the middle of its place.
        if (place >= 0) p.pb[0] = static_cast<float>(place + i0) + 0.5f;
        const std::uint32_t offset = push_params(p);
        begin_page_pass(slot, &scissor);
        bind_quads(pipelines_[chosen], quad_set_, offset, quads + i0, batch);
        VKC(vkCmdDraw, cmd_, 4u, static_cast<std::uint32_t>(batch), 0u, 0u);
        VKC(vkCmdEndRenderPass, cmd_);
        i0 += batch;
    }
}

// The places for all quads are claimed at once, before batching, so a restart and its depth clear
// cannot fall between two batches of one call.
void VkBackend::draw(int page, const GpuQuad* quads, int count) {
    ScopedPhase phase("polygons", page, std::int64_t(std::max(count, 0)) * 96);
    if (count <= 0 || !targets_ok_) return;
    begin_frame();
    const int slot = slot_of(page);
    const std::int32_t first = claim_places(slot, PlaceRule::draw, count);
    draw_quads(slot, quads, count, draw_params(options_, first, kVkDepth), first, kQuads);
}

// Draws with places as usual, then puts cursor and reserved back, so the draw does not use up
// places for what follows. reserved is zeroed first to keep the draw from counting against a
// reservation made for other quads.
void VkBackend::draw_unordered(int page, const GpuQuad* quads, int count) {
    PagePlaces& pl = places_[slot_of(page)];
    const PagePlaces kept = pl;
    pl.reserved = 0;
    draw(page, quads, count);
    pl.cursor = kept.cursor;
    pl.reserved = kept.reserved;
}

void VkBackend::occlude(int page, const GpuQuad* quads, int count) {
    ScopedPhase phase("occluders", page, std::int64_t(std::max(count, 0)) * 96);
    if (count <= 0 || !targets_ok_) return;
    begin_frame();
    const int slot = slot_of(page);
    const std::int32_t first = claim_places(slot, PlaceRule::occlude, count);
    // Only the quads picked here are drawn, though places were claimed for the whole list. They
    // replace whatever scratch_ held.
    collect_occluders(quads, count, first, &scratch_);
    if (!scratch_.empty()) {
        // Place -1 leaves pb as occluder_params made it instead of overwriting it for each batch.
        draw_quads(slot, scratch_.data(), static_cast<int>(scratch_.size()),
                   occluder_params(options_, kVkDepth), -1, kOccluder);
    }
}

// Draws a group that is depth-tested against itself: the depth quads lay down depth first, then
// the colour quads test against it, all in one pass. The depth area is cleared before and after,
// so neither older places nor the group's own depth leak across. Unlike draw_quads it cannot
// split, because a second batch would lose the shared depth.
void VkBackend::draw_depth(int page, const GpuQuad* quads, int count, const GpuQuad* depth_quads,
                           int depth_count, bool keep_depth_writes, int places) {
    ScopedPhase phase("depth quads", page,
                      (std::int64_t(std::max(count, 0)) + std::max(depth_count, 0)) * 96);
    if (count <= 0 || !targets_ok_) return;
    depth_count = depth_quads ? std::max(depth_count, 0) : 0;
    // A group this large would not fit the instance half with its depth quads: drawn plainly.
    if (count + depth_count >= kDepthGroupLimit) {
        draw(page, quads, count);
        return;
    }
    const int slot = slot_of(page);
    // Skipped only on this path; the plain draw above claims its own places.
    places_[slot].skip(places);
    begin_frame();
    const int s = options_.scale;
    const int left = scissor_left(slot), right = page_width() - left, bottom = drawn_rows();
    QuadBox box;
    box.add(quads, count);
    PixelRect r;
    // The box grows by 2 units and is rounded outwards before scaling, then limited to the drawn
    // part of the page. With scale 2, an x0 of 10.3 gives floor(8.3) * 2 = 16 and an x1 of 20.5
    // gives ceil(22.5) * 2 = 46.
    r.x0 = std::max(left, s * static_cast<int>(std::floor(box.x0 - 2)));
    r.x1 = std::min(s * static_cast<int>(std::ceil(box.x1 + 2)), right);
    r.y0 = std::max(0, s * static_cast<int>(std::floor(box.y0 - 2)));
    r.y1 = std::min(s * static_cast<int>(std::ceil(box.y1 + 2)), bottom);
    if (r.empty()) return;
    std::uint32_t offset = 0;
    // Both lists must fit together, since nothing can be submitted once the pass is open. The
    // block is pushed after emptying so that its offset belongs to the current half, and the room
    // is tested again because the push can itself use up a half.
    for (;;) {
        while (instance_room() < count + depth_count && lost_.empty()) empty_instance_half();
        offset = push_params(depth_plane_params(options_, kVkDepth));
        if (!lost_.empty()) return;
        if (instance_room() >= count + depth_count) break;
    }
    const VkRect2D bounds = rect(left, 0, right - left, bottom);
    const VkRect2D area = rect(r);
    begin_page_pass(slot, &bounds);
    clear_depth(cmd_, area);
    VKC(vkCmdSetScissor, cmd_, 0u, 1u, &area);
    if (depth_count > 0) {
        bind_quads(pipelines_[kLateDepthOnly], quad_set_, offset, depth_quads, depth_count);
        VKC(vkCmdDraw, cmd_, 4u, static_cast<std::uint32_t>(depth_count), 0u, 0u);
    }
    bind_quads(pipelines_[keep_depth_writes ? kLateDepth : kLateDepthNoWrite], quad_set_, offset,
               quads, count);
    VKC(vkCmdDraw, cmd_, 4u, static_cast<std::uint32_t>(count), 0u, 0u);
    clear_depth(cmd_, area);
    VKC(vkCmdEndRenderPass, cmd_);
}

// Draws three layers in a fixed order: masks, cutouts, then the quads that are tested against the
// depth those two left. Without masks nothing is drawn.
void VkBackend::draw_under(int page, const GpuQuad* masks, int mask_count, const GpuQuad* cutouts,
                           int cutout_count, const GpuQuad* quads, int count) {
    ScopedPhase phase(
        "polygons under", page,
        std::int64_t(std::max(mask_count, 0) + std::max(cutout_count, 0) + std::max(count, 0)) *
            96);
    if (count <= 0 || mask_count <= 0 || !targets_ok_) return;
    begin_frame();
    const int slot = slot_of(page);
    places_[slot].reserved = 0;
    // One claim covers the whole operation, so no restart can clear the depth between its layers.
    // With first 50 and 4 quads it takes 50 to 56: the cutouts carry 50 and the quads use 51 to
    // 54.
    const std::int32_t first = claim_places(slot, PlaceRule::take, count + 3);
    draw_quads(slot, masks, mask_count, under_mask_params(options_, first, count, kVkDepth), -1,
               kOccluder);
    if (cutout_count > 0) {
        // The caller's quads are const, so the place is written into the edge field of a copy.
        scratch_.assign(cutouts, cutouts + cutout_count);
        for (GpuQuad& q : scratch_) q.edge = static_cast<std::uint32_t>(first);
        draw_quads(slot, scratch_.data(), cutout_count, occluder_params(options_, kVkDepth), -1,
                   kCutout);
    }
    draw_quads(slot, quads, count, under_quad_params(options_, first, 0, kVkDepth), first + 1,
               kUnder);
}

// Each batch runs three passes: the quads into mask 0, a blur of it into mask 1, and a strip that
// darkens the page through the blurred mask. The rectangles are computed once from the box around
// all quads and reused for every batch.
void VkBackend::draw_shadows(int page, const GpuQuad* quads, int count) {
    ScopedPhase phase("shadows", page, std::int64_t(std::max(count, 0)) * 96);
    if (count <= 0 || !targets_ok_) return;
    begin_frame();
    const int slot = slot_of(page);
    const int s = options_.scale, ms = mask_scale_;
    const int wm = mask_width(), hm = mask_height();
    const float soft = std::max(options_.shadow_softness, 0.5f);
    QuadBox box;
    box.add(quads, count);
    // The mask is prepared 2 * soft around the box but blurred only soft around it, so that the
    // blur's samples near its edge still read pixels this batch cleared or drew.
    const PixelRect rm = shadow_rect(box, 2 * soft, static_cast<float>(ms), wm, hm);
    const PixelRect rb = shadow_rect(box, soft, static_cast<float>(ms), wm, hm);
    PixelRect rp = shadow_rect(box, soft, static_cast<float>(s), page_width(), page_height());
    if (rm.empty() || rb.empty() || rp.empty()) return;
    // The page area is cut down to what the blurred mask covers; outside it, mask 1 may hold an
    // older shadow.
    rp = narrow_to_blur(rp, rb, s, ms, wm, hm);
    if (rp.empty()) return;

    Params mask{};
    mask.pa[1] = static_cast<float>(2 * options_.margin + 512);
    // The blur distance is given in mask pixels, with the size of one mask pixel after it:
    // softness 1.5 at mask scale 2 gives 3.
    const Params blur{{-1, -1, 1, 1},
                      {0, 0, 1, 1},
                      {0, static_cast<float>(ms) * soft, 1.0f / static_cast<float>(wm),
                       1.0f / static_cast<float>(hm)}};
    const Params darken{{-1, -1, 1, 1}, {0, 0, 1, 1}, {options_.shadow_strength, 0, 0, 0}};
    const VkViewport mask_viewport{0.0f, 0.0f, static_cast<float>(wm), static_cast<float>(hm),
                                   0.0f, 1.0f};
    // Opens a mask pass limited to its area, with a zero clear value; the caller ends it.
    auto mask_pass = [&](int index, const VkRect2D& area) {
        VkClearValue clear{};
        auto rbi = vk_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
        rbi.renderPass = mask_pass_;
        rbi.framebuffer = mask_framebuffers_[index];
        rbi.renderArea = area;
        rbi.clearValueCount = 1;
        rbi.pClearValues = &clear;
        VKC(vkCmdBeginRenderPass, cmd_, static_cast<const VkRenderPassBeginInfo*>(&rbi),
            VK_SUBPASS_CONTENTS_INLINE);
        VKC(vkCmdSetViewport, cmd_, 0u, 1u, &mask_viewport);
        VKC(vkCmdSetScissor, cmd_, 0u, 1u, &area);
    };
    // Draws a single strip without instance data and ends the pass its caller opened.
    auto one_strip = [&](VkPipeline pipeline, VkDescriptorSet set, std::uint32_t offset) {
        VKC(vkCmdBindPipeline, cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        VKC(vkCmdBindDescriptorSets, cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0u,
            1u, static_cast<const VkDescriptorSet*>(&set), 1u,
            static_cast<const std::uint32_t*>(&offset));
        VKC(vkCmdDraw, cmd_, 4u, 1u, 0u, 0u);
        VKC(vkCmdEndRenderPass, cmd_);
    };
    const VkRect2D mask_area = rect(rm), blur_area = rect(rb), page_area = rect(rp);
    int i0 = 0;
    while (i0 < count) {
        const int batch = batch_room(count - i0);
        if (batch == 0) return;  // the device was lost
        std::uint32_t offset = push_params(mask);
        mask_pass(0, mask_area);
        bind_quads(pipelines_[kShadowMask], quad_set_, offset, quads + i0, batch);
        VKC(vkCmdDraw, cmd_, 4u, static_cast<std::uint32_t>(batch), 0u, 0u);
        VKC(vkCmdEndRenderPass, cmd_);
        // Each block is pushed between passes, never inside one, as a full parameter half would
        // have to be submitted.
        offset = push_params(blur);
        mask_pass(1, blur_area);
        one_strip(pipelines_[kBlur], mask_sets_[0], offset);
        offset = push_params(darken);
        begin_page_pass(slot, nullptr);
        VKC(vkCmdSetScissor, cmd_, 0u, 1u, &page_area);
        one_strip(pipelines_[kDarken], mask_sets_[1], offset);
        i0 += batch;
    }
}

void VkBackend::set_overlay_offsets(int left, int centre, int right) {
    overlay_offsets_[0] = left;
    overlay_offsets_[1] = centre;
    overlay_offsets_[2] = right;
}

void VkBackend::draw_overlay(int page, const std::uint16_t* overlay, int first_row, int last_row) {
    // Clamping keeps the source pointer and the upload inside the 512 rows: rows 500 to 600 become
    // 500 to 511, 12 rows. A reversed range gives no rows and skips the upload.
    first_row = std::clamp(first_row, 0, 511);
    last_row = std::clamp(last_row, 0, 511);
    const int rows = last_row - first_row + 1;
    ScopedPhase phase("overlay", page, std::int64_t(std::max(rows, 0)) * 1024);
    if (!usable()) return;
    if (rows > 0 && overlay) {
        // A row is 512 texels of 2 bytes, hence 1024. This happens even without page targets, so
        // the overlay image stays current for later use.
        stage_upload(overlay_.image, overlay + std::size_t(first_row) * 512, 1024, 512,
                     static_cast<std::uint32_t>(first_row), static_cast<std::uint32_t>(rows));
    }
    if (!targets_ok_) return;
    begin_frame();
    Params tiles[9];
    const int n = overlay_tiles(first_row, last_row, overlay_offsets_, options_.margin, tiles);
    if (n == 0) return;
    std::uint32_t offsets[9];
    // The blocks go in before the pass opens; inside it only the dynamic offset changes from tile
    // to tile.
    for (int i = 0; i < n; ++i) offsets[i] = push_params(tiles[i]);
    // One render pass for all tiles: they do not overlap, so their order does not matter.
    begin_page_pass(slot_of(page), nullptr);
    VKC(vkCmdBindPipeline, cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_[kOverlay]);
    for (int i = 0; i < n; ++i) {
        VKC(vkCmdBindDescriptorSets, cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0u,
            1u, static_cast<const VkDescriptorSet*>(&overlay_set_), 1u,
            static_cast<const std::uint32_t*>(&offsets[i]));
        VKC(vkCmdDraw, cmd_, 4u, 1u, 0u, 0u);
    }
    VKC(vkCmdEndRenderPass, cmd_);
}

void VkBackend::clear_margins(int page) {
    ScopedPhase phase("margins", page, 0);
    if (options_.margin <= 0 || !targets_ok_) return;
    begin_frame();
    // With margin 20 and scale 2 the page is 1104 pixels wide, and the strips cover x 0 to 40 and
    // 1064 to 1104 over its full height. They become opaque black; depth is left alone.
    const int m = options_.margin * options_.scale, w = page_width(), h = page_height();
    begin_page_pass(slot_of(page), nullptr);
    VkClearAttachment clear{};
    clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    clear.colorAttachment = 0;
    clear.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    const VkClearRect rects[2] = {{rect(0, 0, m, h), 0, 1}, {rect(w - m, 0, m, h), 0, 1}};
    VKC(vkCmdClearAttachments, cmd_, 1u, static_cast<const VkClearAttachment*>(&clear), 2u,
        static_cast<const VkClearRect*>(rects));
    VKC(vkCmdEndRenderPass, cmd_);
}
