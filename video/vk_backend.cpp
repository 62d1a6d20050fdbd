// The Vulkan back end: set-up, the long-lived resources, page targets, the swapchain, options and
// shut-down.

#include "video/vk_backend.h"

#include "platform/window.h"
#include "video/vk_private.h"
#include "video/vk_spirv_private.h"

#include <algorithm>
#include <cstring>

namespace vk_choice {

// The number in the text is the raw enum value: a VK_ERROR_INITIALIZATION_FAILED from
// `vkCreateDevice` reads "vkCreateDevice (VkResult -3)".
std::string error_text(const char* name, VkResult result) {
    return std::string(name) + " (VkResult " + std::to_string(static_cast<int>(result)) + ")";
}

// Rates each device that has one queue family able to both draw and present: 2 for a discrete GPU,
// 1 for any other type. A later device replaces the best so far only with a strictly higher rank,
// so ties keep the enumeration order: integrated, discrete, discrete gives index 1 with rank 2.
// With no suitable device `*device` becomes -1, while `*family` and `*rank` keep what the caller
// had in them.
bool choose_device(const std::vector<DeviceCandidate>& devices, int* device, std::uint32_t* family,
                   int* rank) {
    int best = -1;
    for (std::size_t d = 0; d < devices.size(); ++d) {
        const auto& families = devices[d].families;
        std::size_t f = 0;
        while (f < families.size() && !(families[f].graphics && families[f].present)) ++f;
        // The back end creates a single queue for drawing and presenting, so a device that offers
        // the two abilities only in separate families is passed over.
        if (f == families.size()) continue;
        const int r = devices[d].type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? 2 : 1;
        // Testing `best < 0` first matters: `*rank` may hold anything until the first suitable
        // device has written it.
        if (best < 0 || r > *rank) {
            best = static_cast<int>(d);
            *family = static_cast<std::uint32_t>(f);
            *rank = r;
        }
    }
    *device = best;
    return best >= 0;
}

// FIFO is the one mode Vulkan requires of every surface that can be presented to, so with vsync on
// it is returned without looking at the list, and it is also the last resort with vsync off.
VkPresentModeKHR choose_present_mode(bool vsync, const std::vector<VkPresentModeKHR>& offered) {
    if (vsync) return VK_PRESENT_MODE_FIFO_KHR;
    auto has = [&](VkPresentModeKHR m) {
        return std::find(offered.begin(), offered.end(), m) != offered.end();
    };
    // Immediate comes first because it does not wait for the vertical blank at all, at the price
    // of tearing. Mailbox is next: it does not tear, and a newer picture replaces the one still
    // waiting.
    if (has(VK_PRESENT_MODE_IMMEDIATE_KHR)) return VK_PRESENT_MODE_IMMEDIATE_KHR;
    if (has(VK_PRESENT_MODE_MAILBOX_KHR)) return VK_PRESENT_MODE_MAILBOX_KHR;
    return VK_PRESENT_MODE_FIFO_KHR;
}

// Asks for one image more than the surface's minimum, and for 3 at least, so that drawing seldom
// has to wait for the display to give an image back. A maximum of 0 means "no limit" in Vulkan and
// must not be used as a cap. Minimum 2 without a limit gives 3; minimum 3 with maximum 3 gives 4,
// cut back to 3.
std::uint32_t choose_image_count(const VkSurfaceCapabilitiesKHR& caps) {
    std::uint32_t count = std::max(caps.minImageCount + 1, 3u);
    if (caps.maxImageCount != 0 && caps.maxImageCount < count) count = caps.maxImageCount;
    return count;
}

// An UNORM format stores the shader's values as they are; an sRGB format would encode them once
// more and brighten the picture. If the preferred pair is not offered, the first pair in the list
// is taken, and an empty list still yields the preferred one.
VkSurfaceFormatKHR choose_surface_format(const std::vector<VkSurfaceFormatKHR>& offered) {
    const VkSurfaceFormatKHR preferred{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    for (const VkSurfaceFormatKHR& f : offered) {
        if (f.format == preferred.format && f.colorSpace == preferred.colorSpace) return f;
    }
    return offered.empty() ? preferred : offered.front();
}

// A current width of 0xFFFFFFFF is Vulkan's way of saying that the swapchain decides the surface's
// size; then the window size counts, at least 1 x 1. Otherwise the surface's own size has to be
// used, and that can be 0 x 0, for instance for a minimised window, which `create_swapchain`
// handles.
VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& caps, int window_width,
                         int window_height) {
    if (caps.currentExtent.width != 0xFFFFFFFFu) return caps.currentExtent;
    return {static_cast<std::uint32_t>(std::max(window_width, 1)),
            static_cast<std::uint32_t>(std::max(window_height, 1))};
}

}  // namespace vk_choice

using vk_choice::error_text;

namespace {

// Returns false so that a caller can report and leave in one statement. It writes through `error`
// unchecked, which is why `init` puts a local string in place of a null pointer and `set_options`
// passes a string of its own.
bool fail(std::string* error, const char* name, VkResult result) {
    *error = error_text(name, result);
    return false;
}

// The five bindings every set has: two images, the replacement and reference arrays, Params.
constexpr VkDescriptorSetLayoutBinding kBindings[5] = {
    {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
    {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
    {2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
    {3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1,
     VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
    {4, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
};

}  // namespace

// Only constructs the object; the Vulkan loader, instance and device are not touched before
// `init`.
std::unique_ptr<IVideoBackend> create_vk_backend() {
    return std::make_unique<VkBackend>();
}

VkBackend::VkBackend() = default;

// Covers the object deleted after a failed `init`, when no `shutdown` has run. After a `shutdown`
// the call finds null handles and does nothing.
VkBackend::~VkBackend() {
    release();
}

// ---------------------------------------------------------------------------------------------
// init

bool VkBackend::init(platform::Window* window, const VideoOptions& options, std::string* error) {
    std::string ignored;
    // The creation helpers below write their reason through this pointer without testing it.
    if (!error) error = &ignored;
    window_ = window;
    options_ = options;
    options_.scale = clamp_scale(options.scale);
    // Derived from the clamped options and remembered, because `set_options` compares the mask
    // scale of new options with it to decide whether the page targets must be rebuilt.
    mask_scale_ = shadow_mask_scale(options_);

    // The entry points are reached in three stages that cannot change places: the loader comes
    // first, then the functions of the instance, and in `create_device` those of the device.
    const VkResult loaded = platform::vulkan_load(loader_name.c_str());
    if (loaded != VK_SUCCESS) {
        return fail(
            error,
            (std::string("Vulkan loader (") + platform::kVulkanLoader + ") not found").c_str(),
            loaded);
    }

    auto app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "Velto Brava PC";
    app.apiVersion = VK_API_VERSION_1_1;
    // `ici` points into this vector, so it has to stay alive and unchanged until
    // `vkCreateInstance` has returned.
    const std::vector<const char*> extensions = platform::vulkan_instance_extensions(window);
    auto ici = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    ici.ppEnabledExtensionNames = extensions.data();
    VkResult r = VKC(vkCreateInstance, &ici, nullptr, &instance_);
    if (r != VK_SUCCESS) {
        // A failed creation leaves the handle's value in doubt. Setting it to null, here and after
        // the other creation calls, lets `release` tell what exists and must be destroyed.
        instance_ = VK_NULL_HANDLE;
        return fail(error, "vkCreateInstance", r);
    }
    // Loads only the instance's functions; the device's functions follow through `volkLoadDevice`
    // once there is a device.
    volkLoadInstanceOnly(instance_);
    // The surface has to exist before a device is chosen, since the choice asks each queue family
    // whether it can present to this surface. A null surface stands for headless running, and the
    // device, render pass and swapchain steps test for it.
    r = platform::vulkan_surface(window, instance_, &surface_);
    if (r != VK_SUCCESS) {
        surface_ = VK_NULL_HANDLE;
        return fail(error, "SDL_Vulkan_CreateSurface", r);
    }

    // The next step already records and submits commands to bring the images into their resting
    // layouts, so the queue, the command buffers and the fences must exist and a slot must be
    // selected before it.
    if (!create_device(error) || !create_frame_objects(error)) return false;
    select_slot(0);
    // The order follows the dependencies: the descriptor sets name the image views and samplers,
    // and the pipelines need the render passes as well as the pipeline layout made by
    // `create_descriptors`. A failure at any step leaves the earlier objects in place for
    // `release`.
    if (!create_sampled_images(error) || !create_samplers(error) || !create_render_passes(error) ||
        !create_descriptors(error) || !create_pipelines(error))
        return false;
    // Comes after the render passes and descriptor sets, because the framebuffers are made for
    // those passes and the function ends by writing the new views into the sets.
    if (!create_page_targets(error)) return false;
    int w = 1, h = 1;
    if (window) window->client_size(&w, &h);
    // At least 1 x 1, the same lower bound as in `resize`; without a window the size stays 1 x 1.
    window_width_ = std::max(w, 1);
    window_height_ = std::max(h, 1);
    return create_swapchain(error);
}

// Turns what the driver reports into plain candidates, lets `choose_device` pick one, then creates
// the device with one queue and only those optional features that are both wanted and offered. The
// flags kept from this step steer later ones: `depth_clamp_` the pipelines and `anisotropy_` the
// samplers.
bool VkBackend::create_device(std::string* error) {
    const std::vector<VkPhysicalDevice> devices =
        VK_LIST(VkPhysicalDevice, vkEnumeratePhysicalDevices, instance_);
    const auto count = static_cast<std::uint32_t>(devices.size());
    std::vector<vk_choice::DeviceCandidate> candidates(count);
    for (std::uint32_t d = 0; d < count; ++d) {
        VkPhysicalDeviceProperties props;
        VKC(vkGetPhysicalDeviceProperties, devices[d], &props);
        candidates[d].type = props.deviceType;
        const std::vector<VkQueueFamilyProperties> families =
            VK_LIST(VkQueueFamilyProperties, vkGetPhysicalDeviceQueueFamilyProperties, devices[d]);
        for (std::uint32_t f = 0; f < families.size(); ++f) {
            VkBool32 present = VK_TRUE;  // headless: nothing to present to
            if (surface_) {
                // Starting from false, a query that fails without writing an answer counts as
                // "cannot present".
                present = VK_FALSE;
                VKC(vkGetPhysicalDeviceSurfaceSupportKHR, devices[d], f, surface_, &present);
            }
            candidates[d].families.push_back(
                {(families[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0, present == VK_TRUE});
        }
    }
    int chosen = -1;
    if (!vk_choice::choose_device(candidates, &chosen, &family_, &device_rank_))
        return fail(error, "no Vulkan device with graphics+present support",
                    VK_ERROR_INITIALIZATION_FAILED);
    physical_ = devices[chosen];
    VkPhysicalDeviceProperties props;
    VKC(vkGetPhysicalDeviceProperties, physical_, &props);
    limits_ = props.limits;

    VKC(vkGetPhysicalDeviceMemoryProperties, physical_, &memory_);
    // Device creation fails when a feature is requested that the device does not offer, so each
    // wanted feature is copied from the offered ones. `offer_bc_compression` can hold back block
    // compression even on a device that has it; `bc_` then says it is absent.
    VkPhysicalDeviceFeatures offered{};
    vkGetPhysicalDeviceFeatures(physical_, &offered);
    VkPhysicalDeviceFeatures features{};
    features.depthClamp = offered.depthClamp;
    features.samplerAnisotropy = offered.samplerAnisotropy;
    features.textureCompressionBC = offer_bc_compression ? offered.textureCompressionBC : VK_FALSE;
    depth_clamp_ = features.depthClamp == VK_TRUE;
    anisotropy_ = features.samplerAnisotropy == VK_TRUE;
    bc_ = features.textureCompressionBC == VK_TRUE;

    const float priority = 1.0f;
    auto qci = vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    qci.queueFamilyIndex = family_;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    const char* swapchain_ext = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    auto dci = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = &swapchain_ext;
    dci.pEnabledFeatures = &features;
    const VkResult r = VKC(vkCreateDevice, physical_, &dci, nullptr, &device_);
    if (r != VK_SUCCESS) {
        device_ = VK_NULL_HANDLE;
        return fail(error, "vkCreateDevice", r);
    }
    // From here on the device functions are this device's own pointers, without the loader's
    // dispatch in between. The call has to come before `vkGetDeviceQueue`, which is itself a
    // device function.
    volkLoadDevice(device_);
    VKC(vkGetDeviceQueue, device_, family_, 0u, &queue_);
    // The texture memory image is 256 x 16384 texels, so a smaller limit could not hold it. The
    // device already exists at this point and is left for `release` to destroy.
    if (limits_.maxImageDimension2D < 16384)
        return fail(error, "maxImageDimension2D < 16384", VK_ERROR_INITIALIZATION_FAILED);
    return true;
}

// Makes what the two frame slots need: a command buffer, a fence and an image-available semaphore
// each, plus three mapped rings divided into halves. The semaphores signalled when rendering is
// finished are not made here; they belong to the swapchain images.
bool VkBackend::create_frame_objects(std::string* error) {
    auto pci = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Without this flag a command buffer could not be recorded again on its own; the whole pool
    // would have to be reset, including the other slot's buffer.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = family_;
    VkResult r = VKC(vkCreateCommandPool, device_, &pci, nullptr, &command_pool_);
    if (r != VK_SUCCESS) {
        command_pool_ = VK_NULL_HANDLE;
        return fail(error, "vkCreateCommandPool", r);
    }
    auto ai =
        vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = command_pool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 2;
    r = VKC(vkAllocateCommandBuffers, device_, &ai, command_buffers_);
    if (r != VK_SUCCESS) {
        command_buffers_[0] = command_buffers_[1] = VK_NULL_HANDLE;
        return fail(error, "vkAllocateCommandBuffers", r);
    }
    // No signalled flag is set, so a fence starts unsignalled: waiting for one whose slot was
    // never submitted would not return.
    auto fci = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    auto sci = vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    for (int s = 0; s < 2; ++s) {
        r = VKC(vkCreateFence, device_, &fci, nullptr, &fences_[s]);
        if (r != VK_SUCCESS) {
            fences_[s] = VK_NULL_HANDLE;
            return fail(error, "vkCreateFence", r);
        }
    }
    for (int s = 0; s < 2; ++s) {
        r = VKC(vkCreateSemaphore, device_, &sci, nullptr, &image_available_[s]);
        if (r != VK_SUCCESS) {
            image_available_[s] = VK_NULL_HANDLE;
            return fail(error, "semaphore", r);
        }
    }
    // Sizes and usages are matched by index: instance records read as vertex data, staging data
    // for copies, and the uniform blocks. Each ring holds two halves, so that one can be filled
    // while the GPU still reads the other.
    static constexpr std::uint64_t kSizes[3] = {2 * kInstanceHalf, 2 * kStageHalf, 2 * kParamHalf};
    static constexpr VkBufferUsageFlags kUsage[3] = {VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                                     VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                                     VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT};
    for (int i = 0; i < 3; ++i) {
        if (!create_buffer(&rings_[i], kSizes[i], kUsage[i], true, error)) return false;
    }
    // Offsets into a dynamic uniform buffer must be multiples of the device's alignment, so the
    // blocks lie this far apart. A `Params` takes 48 bytes and fits the minimum of 64: a device
    // alignment of 16 gives a stride of 64, an alignment of 256 gives 256.
    param_stride_ = static_cast<std::uint32_t>(
        std::max<VkDeviceSize>(64, limits_.minUniformBufferOffsetAlignment));
    // GPU timing is optional. Without timestamp support, or when the pool cannot be made,
    // `query_pool_` stays null and set-up still succeeds.
    if (limits_.timestampComputeAndGraphics) {
        auto qci = vk_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
        qci.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qci.queryCount = 4;
        if (VKC(vkCreateQueryPool, device_, &qci, nullptr, &query_pool_) != VK_SUCCESS)
            query_pool_ = VK_NULL_HANDLE;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Memory, buffers, images

bool VkBackend::memory_type(std::uint32_t allowed, VkMemoryPropertyFlags wanted,
                            std::uint32_t* index) {
    // Bit i of `allowed` stands for memory type i, and a type fits only if it has all the wanted
    // flags, not just some. With `allowed` 0b1010 only types 1 and 3 are looked at. The first fit
    // wins, and `*index` is left alone when there is none.
    for (std::uint32_t i = 0; i < memory_.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) && (memory_.memoryTypes[i].propertyFlags & wanted) == wanted) {
            *index = i;
            return true;
        }
    }
    return false;
}

// Creates the buffer, gives it memory of its own and, with `mapped`, maps it for as long as it
// lives. After any failure `*buffer` is empty again, so the caller has nothing to undo.
bool VkBackend::create_buffer(HostBuffer* buffer, std::uint64_t size, VkBufferUsageFlags usage,
                              bool mapped, std::string* error) {
    auto bci = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bci.size = size;
    bci.usage = usage;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult r = VKC(vkCreateBuffer, device_, &bci, nullptr, &buffer->buffer);
    if (r != VK_SUCCESS) {
        buffer->buffer = VK_NULL_HANDLE;
        return fail(error, "vkCreateBuffer", r);
    }
    VkMemoryRequirements req;
    VKC(vkGetBufferMemoryRequirements, device_, buffer->buffer, &req);
    // Host-coherent memory makes writes through the mapped pointer visible to the GPU without an
    // explicit flush. Buffers that are not mapped ask for device-local memory instead.
    const VkMemoryPropertyFlags wanted =
        mapped ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
               : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    auto mai = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    // The size comes from the requirements, not from `size`: the driver may need more than was
    // asked for because of padding or alignment.
    mai.allocationSize = req.size;
    if (!memory_type(req.memoryTypeBits, wanted, &mai.memoryTypeIndex)) {
        destroy_buffer(buffer);
        return fail(error, "vkAllocateMemory(buffer)", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    }
    r = VKC(vkAllocateMemory, device_, &mai, nullptr, &buffer->memory);
    if (r != VK_SUCCESS) {
        buffer->memory = VK_NULL_HANDLE;
        destroy_buffer(buffer);
        return fail(error, "vkAllocateMemory(buffer)", r);
    }
    VKC(vkBindBufferMemory, device_, buffer->buffer, buffer->memory, VkDeviceSize{0});
    buffer->size = size;
    if (mapped) {
        void* address = nullptr;
        // `fail_map_at` makes a chosen mapping fail without calling Vulkan, counting mapped
        // buffers only. With 2 the first mapping succeeds and the second fails; the counter then
        // rests at 0, which switches the mechanism off.
        r = (fail_map_at > 0 && --fail_map_at == 0)
                ? VK_ERROR_MEMORY_MAP_FAILED
                : VKC(vkMapMemory, device_, buffer->memory, VkDeviceSize{0}, VkDeviceSize{size},
                      VkMemoryMapFlags{0}, &address);
        // An unchecked map would leave the first copy writing through null.
        if (r != VK_SUCCESS || !address) {
            // `mapped` is still null here, so `destroy_buffer` skips the unmapping and releases
            // just the buffer and its memory.
            destroy_buffer(buffer);
            return fail(error, "vkMapMemory", r != VK_SUCCESS ? r : VK_ERROR_MEMORY_MAP_FAILED);
        }
        buffer->mapped = static_cast<std::uint8_t*>(address);
    }
    return true;
}

// Works on a half-made buffer, because each part is tested on its own. The memory goes last, after
// the buffer bound to it, and the final reset makes a second call do nothing.
void VkBackend::destroy_buffer(HostBuffer* buffer) {
    if (buffer->mapped) VKC(vkUnmapMemory, device_, buffer->memory);
    if (buffer->buffer) VKC(vkDestroyBuffer, device_, buffer->buffer, nullptr);
    if (buffer->memory) VKC(vkFreeMemory, device_, buffer->memory, nullptr);
    *buffer = HostBuffer{};
}

namespace {

// The call names that appear in error messages. Two sets exist so that a failure shows whether a
// plain image or an array image was being made, though both go through `make_image`.
struct ImageNames {
    const char* create;
    const char* allocate;
    const char* view;
};
constexpr ImageNames kImageNames{"vkCreateImage", "vkAllocateMemory(image)", "vkCreateImageView"};
constexpr ImageNames kArrayNames{"vkCreateImage(array)", "vkAllocateMemory(array)",
                                 "vkCreateImageView(array)"};

}  // namespace

// The common path of `create_image` and `create_array_image`: image, device-local memory, binding,
// then a view over all levels and layers. Each failing step undoes the earlier ones through
// `destroy_image`, so the image is either complete or empty.
bool VkBackend::make_image(GpuImage* image, const ImageShape& shape, bool array,
                           std::string* error) {
    const ImageNames& names = array ? kArrayNames : kImageNames;
    auto ici = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = shape.format;
    ici.extent = {static_cast<std::uint32_t>(shape.width), static_cast<std::uint32_t>(shape.height),
                  1};
    ici.mipLevels = static_cast<std::uint32_t>(shape.levels);
    ici.arrayLayers = static_cast<std::uint32_t>(shape.layers);
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = shape.usage;
    ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // A new image has no usable layout or content. The sampled images, pages and display picture
    // are brought into their resting layouts by barriers after creation; the shadow masks need
    // none, as their render pass starts from the undefined layout.
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // `fail_image_at` counts down to the creation that shall fail, and `fail_images` says how many
    // fail in a row. With 3 and 2 the third creation fails and sets the counter to 1, the fourth
    // fails too and leaves it at 0, and the fifth runs normally.
    const bool seam = fail_image_at > 0 && --fail_image_at == 0;
    if (seam && --fail_images > 0) fail_image_at = 1;
    VkResult r = seam ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                      : VKC(vkCreateImage, device_, &ici, nullptr, &image->image);
    if (r != VK_SUCCESS) {
        image->image = VK_NULL_HANDLE;
        return fail(error, names.create, r);
    }
    VkMemoryRequirements req;
    VKC(vkGetImageMemoryRequirements, device_, image->image, &req);
    auto mai = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    mai.allocationSize = req.size;
    if (!memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                     &mai.memoryTypeIndex)) {
        destroy_image(image);
        return fail(error, names.allocate, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    }
    r = VKC(vkAllocateMemory, device_, &mai, nullptr, &image->memory);
    if (r != VK_SUCCESS) {
        image->memory = VK_NULL_HANDLE;
        destroy_image(image);
        return fail(error, names.allocate, r);
    }
    VKC(vkBindImageMemory, device_, image->image, image->memory, VkDeviceSize{0});
    auto vci = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vci.image = image->image;
    // The view type follows `array`, not the number of layers: a shader that samples an array
    // needs an array view even when there is a single layer, as in the 1 x 1 placeholders.
    vci.viewType = array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    vci.format = shape.format;
    vci.subresourceRange = {shape.aspect, 0, static_cast<std::uint32_t>(shape.levels), 0,
                            static_cast<std::uint32_t>(shape.layers)};
    r = VKC(vkCreateImageView, device_, &vci, nullptr, &image->view);
    if (r != VK_SUCCESS) {
        image->view = VK_NULL_HANDLE;
        destroy_image(image);
        return fail(error, names.view, r);
    }
    return true;
}

bool VkBackend::create_image(GpuImage* image, int width, int height, VkFormat format,
                             VkImageUsageFlags usage, std::string* error,
                             VkImageAspectFlags aspect) {
    return make_image(image, {width, height, 1, 1, format, usage, aspect}, false, error);
}

// Array images are filled by copies and read by shaders, never rendered to, so their usage is
// limited to these two.
bool VkBackend::create_array_image(GpuImage* image, int width, int height, int layers,
                                   std::string* error, VkFormat format, int levels) {
    return make_image(
        image,
        {width, height, layers, levels, format,
         VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT},
        true, error);
}

// Like `destroy_buffer` it accepts a partly made image. The view goes before its image and the
// image before its memory. The caller must make sure that the GPU no longer uses any of them.
void VkBackend::destroy_image(GpuImage* image) {
    if (image->view) VKC(vkDestroyImageView, device_, image->view, nullptr);
    if (image->image) VKC(vkDestroyImage, device_, image->image, nullptr);
    if (image->memory) VKC(vkFreeMemory, device_, image->memory, nullptr);
    *image = GpuImage{};
}

// Gives no reason on failure; callers that report one supply their own name for the framebuffer.
// `*framebuffer` is null then, so the clean-up code skips it.
bool VkBackend::create_framebuffer(VkRenderPass pass, const VkImageView* views, int count,
                                   int width, int height, VkFramebuffer* framebuffer) {
    auto fci = vk_struct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    fci.renderPass = pass;
    fci.attachmentCount = static_cast<std::uint32_t>(count);
    fci.pAttachments = views;
    fci.width = static_cast<std::uint32_t>(width);
    fci.height = static_cast<std::uint32_t>(height);
    fci.layers = 1;
    if (VKC(vkCreateFramebuffer, device_, &fci, nullptr, framebuffer) == VK_SUCCESS) return true;
    *framebuffer = VK_NULL_HANDLE;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Sampled images, samplers, render passes, sets, pipelines

bool VkBackend::create_placeholders() {
    // The 1 x 1 arrays exist so that bindings 2 and 4 have a view to name while no replacement
    // pictures are loaded. The reason for a failure is dropped here; the caller learns only that
    // it failed.
    std::string ignored;
    return create_array_image(&repl_array_, 1, 1, 1, &ignored) &&
           create_array_image(&ref_array_, 1, 1, 1, &ignored);
}

// The palette's 32768 entries lie in 128 rows of 256: entry 0x1234 is at row 0x12, column 0x34.
// Its BGRA format matches 0xAARRGGBB words in little-endian memory, so no bytes need swapping.
// Texture memory and overlay use integer formats, so the shaders get their raw values, and such
// formats cannot be filtered linearly.
bool VkBackend::create_sampled_images(std::string* error) {
    constexpr VkImageUsageFlags kUsage =
        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (!create_image(&texture_ram_, 256, 16384, VK_FORMAT_R8_UINT, kUsage, error) ||
        !create_image(&palette_, 256, 128, VK_FORMAT_B8G8R8A8_UNORM, kUsage, error) ||
        !create_image(&overlay_, 512, 512, VK_FORMAT_R16_UINT, kUsage, error) ||
        !create_array_image(&repl_array_, 1, 1, 1, error) ||
        !create_array_image(&ref_array_, 1, 1, 1, error))
        return false;
    // The three barriers recorded here are not submitted on their own. They go out together with
    // those of the two arrays, in the submission at the end of `move_arrays_to_rest`.
    begin_frame();
    for (const GpuImage* image : {&texture_ram_, &palette_, &overlay_}) {
        image_barrier(image->image, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, VK_ACCESS_SHADER_READ_BIT);
    }
    if (!move_arrays_to_rest(1, 1)) return *error = lost_, false;
    return true;
}

// Starts from the undefined layout, which lets the driver discard the contents, so this is for
// newly created arrays before anything is uploaded into them. The level count concerns the
// replacement array only; the reference array has one level, and both have the same number of
// layers. It returns after the GPU has finished.
bool VkBackend::move_arrays_to_rest(int repl_levels, int layers) {
    begin_frame();
    image_barrier(repl_array_.image, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, VK_ACCESS_SHADER_READ_BIT,
                  VK_IMAGE_ASPECT_COLOR_BIT, 0, repl_levels, 0, layers);
    image_barrier(ref_array_.image, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, VK_ACCESS_SHADER_READ_BIT,
                  VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers);
    return submit_and_wait();
}

// One description is changed step by step, so the order counts: nearest, then linear filtering,
// then linear between mip levels as well. Clamping to the edge carries over to all three and keeps
// a sample at a border from picking up the opposite side.
bool VkBackend::create_samplers(std::string* error) {
    auto sci = vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sci.magFilter = sci.minFilter = VK_FILTER_NEAREST;
    sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    VkResult r = VKC(vkCreateSampler, device_, &sci, nullptr, &nearest_);
    if (r != VK_SUCCESS) return nearest_ = VK_NULL_HANDLE, fail(error, "sampler", r);
    sci.magFilter = sci.minFilter = VK_FILTER_LINEAR;
    r = VKC(vkCreateSampler, device_, &sci, nullptr, &linear_);
    if (r != VK_SUCCESS) return linear_ = VK_NULL_HANDLE, fail(error, "sampler", r);
    sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    // Higher than any real mip chain, so the number of levels in the image sets the limit rather
    // than the sampler.
    sci.maxLod = 1000.0f;
    sci.anisotropyEnable = anisotropy_ ? VK_TRUE : VK_FALSE;
    sci.maxAnisotropy = anisotropy_ ? 16.0f : 1.0f;
    r = VKC(vkCreateSampler, device_, &sci, nullptr, &trilinear_);
    if (r != VK_SUCCESS) return trilinear_ = VK_NULL_HANDLE, fail(error, "sampler", r);
    return true;
}

// Builds the page, mask and swap passes from one set of structures that is altered in place
// between the calls; a change made for one pass therefore reaches the later ones unless it is set
// again.
bool VkBackend::create_render_passes(std::string* error) {
    // Page: colour and depth loaded and stored, resting as sampled colour and depth attachment.
    VkAttachmentDescription page[2] = {};
    page[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    page[1].format = VK_FORMAT_D32_SFLOAT;
    for (VkAttachmentDescription& a : page) {
        a.samples = VK_SAMPLE_COUNT_1_BIT;
        // A page is built up over several passes, so each pass must keep the colour and depth left
        // by the one before. Loading also requires that the images really are in the initial
        // layouts named below; `create_page_targets` brings them there after clearing.
        a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    }
    page[0].initialLayout = page[0].finalLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    page[1].initialLayout = page[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    const VkAttachmentReference colour_ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    const VkAttachmentReference depth_ref{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &colour_ref;
    sub.pDepthStencilAttachment = &depth_ref;
    constexpr VkPipelineStageFlags kTests =
        VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    constexpr VkPipelineStageFlags kOut = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    constexpr VkPipelineStageFlags kFrag = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    constexpr VkPipelineStageFlags kXfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
    constexpr VkAccessFlags kDepthRw =
        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    // These dependencies order a page pass against the work around it. The first makes earlier
    // copies, clears and drawing visible to the pass; the second makes its results visible to
    // later copies, sampling and further passes. Removing a stage or access here could let a copy
    // of the page run before its drawing is complete.
    const VkSubpassDependency page_deps[2] = {
        {VK_SUBPASS_EXTERNAL, 0, kXfer | kOut | kTests | kFrag, kOut | kTests | kFrag,
         VK_ACCESS_TRANSFER_WRITE_BIT | kDepthRw | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
             VK_ACCESS_SHADER_READ_BIT,
         kDepthRw | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
             VK_ACCESS_SHADER_READ_BIT,
         0},
        {0, VK_SUBPASS_EXTERNAL, kOut | kTests, kXfer | kOut | kTests | kFrag,
         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | kDepthRw,
         VK_ACCESS_TRANSFER_READ_BIT | kDepthRw | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
             VK_ACCESS_SHADER_READ_BIT,
         0}};
    auto rci = vk_struct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
    rci.attachmentCount = 2;
    rci.pAttachments = page;
    rci.subpassCount = 1;
    rci.pSubpasses = &sub;
    rci.dependencyCount = 2;
    rci.pDependencies = page_deps;
    VkResult r = VKC(vkCreateRenderPass, device_, &rci, nullptr, &page_pass_);
    if (r != VK_SUCCESS) return page_pass_ = VK_NULL_HANDLE, fail(error, "render pass (page)", r);

    // Mask and swap: one colour attachment, cleared, stored.
    VkAttachmentDescription one{};
    one.samples = VK_SAMPLE_COUNT_1_BIT;
    one.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    one.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    one.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    one.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // With the undefined layout the old contents may be thrown away, which fits an attachment that
    // is cleared at the start. The previous layout of a mask or swapchain image thus need not be
    // tracked.
    one.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Neither the mask pass nor the swap pass has a depth attachment; `create_pipelines`
    // accordingly gives their pipelines no depth state.
    sub.pDepthStencilAttachment = nullptr;
    rci.attachmentCount = 1;
    rci.pAttachments = &one;

    one.format = VK_FORMAT_R8_UNORM;
    one.finalLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // The first entry only makes new mask writes wait until earlier shader reads are over, so it
    // needs no source access. The second makes the finished mask visible to the fragment shaders
    // that read it.
    const VkSubpassDependency mask_deps[2] = {
        {VK_SUBPASS_EXTERNAL, 0, kFrag, kOut, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0},
        {0, VK_SUBPASS_EXTERNAL, kOut, kFrag, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
         VK_ACCESS_SHADER_READ_BIT, 0}};
    rci.pDependencies = mask_deps;
    r = VKC(vkCreateRenderPass, device_, &rci, nullptr, &mask_pass_);
    if (r != VK_SUCCESS) return mask_pass_ = VK_NULL_HANDLE, fail(error, "render pass (mask)", r);

    // The format is chosen once and kept, because the swap pass, its pipeline and the framebuffers
    // of each later swapchain must agree on it. Without a surface `surface_format_` keeps the
    // value it had, and the pass is still made so that the present pipeline can be built.
    if (surface_) {
        surface_format_ = vk_choice::choose_surface_format(
            VK_LIST(VkSurfaceFormatKHR, vkGetPhysicalDeviceSurfaceFormatsKHR, physical_, surface_));
    }
    one.format = surface_format_.format;
    one.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    // Tying the start of the pass to the colour output stage means that a wait for the acquired
    // image at that stage also holds back the layout change, which otherwise could happen while
    // the image is still being shown.
    const VkSubpassDependency swap_dep{
        VK_SUBPASS_EXTERNAL, 0, kOut, kOut, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0};
    rci.dependencyCount = 1;
    rci.pDependencies = &swap_dep;
    r = VKC(vkCreateRenderPass, device_, &rci, nullptr, &swap_pass_);
    if (r != VK_SUCCESS) return swap_pass_ = VK_NULL_HANDLE, fail(error, "render pass (swap)", r);
    return true;
}

// All sets share one layout, so a single pipeline layout serves every pipeline. Sets are not freed
// one by one; they disappear with the pool.
bool VkBackend::create_descriptors(std::string* error) {
    auto lci = vk_struct<VkDescriptorSetLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    lci.bindingCount = 5;
    lci.pBindings = kBindings;
    VkResult r = VKC(vkCreateDescriptorSetLayout, device_, &lci, nullptr, &set_layout_);
    if (r != VK_SUCCESS)
        return set_layout_ = VK_NULL_HANDLE, fail(error, "descriptor set layout", r);
    auto pli = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &set_layout_;
    r = VKC(vkCreatePipelineLayout, device_, &pli, nullptr, &pipeline_layout_);
    if (r != VK_SUCCESS)
        return pipeline_layout_ = VK_NULL_HANDLE, fail(error, "pipeline layout", r);
    // Five sets take 5 x 4 = 20 image samplers and 5 uniform buffers. The pool has room for six
    // such sets.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 30},
                                           {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 6}};
    auto dpi = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    dpi.maxSets = 6;
    dpi.poolSizeCount = 2;
    dpi.pPoolSizes = sizes;
    r = VKC(vkCreateDescriptorPool, device_, &dpi, nullptr, &descriptor_pool_);
    if (r != VK_SUCCESS)
        return descriptor_pool_ = VK_NULL_HANDLE, fail(error, "descriptor pool", r);
    const VkDescriptorSetLayout layouts[5] = {set_layout_, set_layout_, set_layout_, set_layout_,
                                              set_layout_};
    auto dsa =
        vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    dsa.descriptorPool = descriptor_pool_;
    dsa.descriptorSetCount = 5;
    dsa.pSetLayouts = layouts;
    VkDescriptorSet sets[5] = {};
    r = VKC(vkAllocateDescriptorSets, device_, &dsa, sets);
    if (r != VK_SUCCESS) return fail(error, "vkAllocateDescriptorSets", r);
    quad_set_ = sets[0];
    overlay_set_ = sets[1];
    present_set_ = sets[2];
    mask_sets_[0] = sets[3];
    mask_sets_[1] = sets[4];
    // Only the quad and overlay sets can be written now. The images of the present and mask sets
    // do not exist yet; `create_page_targets` has those sets written through `update_descriptors`.
    write_fixed_sets();
    return true;
}

// These two sets name images that live as long as the device and do not depend on the page
// geometry, so a rebuild of the page targets leaves them alone.
void VkBackend::write_fixed_sets() {
    write_descriptor_set(quad_set_, texture_ram_.view, nearest_, palette_.view, nearest_);
    write_descriptor_set(overlay_set_, overlay_.view, nearest_, palette_.view, nearest_);
}

// Writes all five bindings, whatever the shaders of the set use, because the layout is shared. The
// replacement and reference views go into each set, so a set written before those arrays are
// replaced still names the old views. A set must not be rewritten while submitted commands use it.
void VkBackend::write_descriptor_set(VkDescriptorSet set, VkImageView view0, VkSampler sampler0,
                                     VkImageView view1, VkSampler sampler1) {
    constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    const VkDescriptorImageInfo images[4] = {{sampler0, view0, kRead},
                                             {sampler1, view1, kRead},
                                             {trilinear_, repl_array_.view, kRead},
                                             {nearest_, ref_array_.view, kRead}};
    // The range covers one `Params` at offset 0; the dynamic offset given when the set is bound
    // moves it to the wanted block, so new parameters need no descriptor update.
    const VkDescriptorBufferInfo params{rings_[kParam].buffer, 0, sizeof(Params)};
    VkWriteDescriptorSet writes[5];
    // Binding 3 is the uniform buffer, so the fourth image, the reference array, goes to binding
    // 4.
    const std::uint32_t image_binding[4] = {0, 1, 2, 4};
    for (int i = 0; i < 5; ++i) {
        writes[i] = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        writes[i].dstSet = set;
        writes[i].descriptorCount = 1;
    }
    for (int i = 0; i < 4; ++i) {
        writes[i].dstBinding = image_binding[i];
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[i].pImageInfo = &images[i];
    }
    writes[4].dstBinding = 3;
    writes[4].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    writes[4].pBufferInfo = &params;
    VKC(vkUpdateDescriptorSets, device_, 5u, static_cast<const VkWriteDescriptorSet*>(writes), 0u,
        static_cast<const VkCopyDescriptorSet*>(nullptr));
}

// Writes the sets whose images change with the page geometry, leaving out those whose view does
// not exist. The display picture's sampler depends on `smooth_output`, which is why `set_options`
// calls this when just that option changed. The masks are read with linear filtering in either
// case; the palette only fills their second binding.
void VkBackend::update_descriptors() {
    for (int i = 0; i < 2; ++i) {
        if (masks_[i].view)
            write_descriptor_set(mask_sets_[i], masks_[i].view, linear_, palette_.view, nearest_);
    }
    if (display_.view) {
        write_descriptor_set(present_set_, display_.view,
                             options_.smooth_output ? linear_ : nearest_, palette_.view, nearest_);
    }
}

namespace {

enum class Blend { off, alpha };
// Both `none` and `off` leave the depth test disabled. They differ in the pass they go with:
// `none` is used where there is no depth attachment, `off` in the page pass, which has one.
enum class Depth { none, off, test };

// One row of the pipeline table. `compare` and `depth_write` take effect only with `Depth::test`;
// `quads` tells whether the vertex shader is fed with quad records or draws without vertex input.
struct PipelineDesc {
    const spirv::Module* vert;
    const spirv::Module* frag;
    int pass;  // 0 page, 1 mask, 2 swap
    bool quads;
    Blend blend;
    Depth depth;
    VkCompareOp compare;
    bool depth_write;
    bool colour_write;
    bool clamp;
};

}  // namespace

// Creates the shader modules, builds one pipeline per table row and destroys the modules again, as
// finished pipelines do not need them. Pipelines made before a failure stay in `pipelines_` and
// are destroyed by `release`.
bool VkBackend::create_pipelines(std::string* error) {
    constexpr int kModules = 11;
    const spirv::Module* modules[kModules] = {
        &spirv::quad_vert,    &spirv::quad_frag,        &spirv::quad_late_frag,
        &spirv::edge_frag,    &spirv::shadow_mask_frag, &spirv::fullscreen_vert,
        &spirv::present_frag, &spirv::overlay_frag,     &spirv::blur_frag,
        &spirv::darken_frag,  &spirv::quad_plain_frag};
    VkShaderModule shader[kModules] = {};
    for (int i = 0; i < kModules; ++i) {
        auto smi = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
        smi.codeSize = modules[i]->bytes;
        smi.pCode = modules[i]->words;
        // A module that could not be made is only noted as null. The pipeline loop finds it when a
        // row needs it, so the modules are destroyed in one place whatever happens.
        if (VKC(vkCreateShaderModule, device_, &smi, nullptr, &shader[i]) != VK_SUCCESS)
            shader[i] = VK_NULL_HANDLE;
    }
    auto module_of = [&](const spirv::Module* m) {
        for (int i = 0; i < kModules; ++i) {
            if (modules[i] == m) return shader[i];
        }
        return VkShaderModule{VK_NULL_HANDLE};
    };
    using spirv::edge_frag;
    using spirv::fullscreen_vert;
    using spirv::quad_frag;
    using spirv::quad_late_frag;
    using spirv::quad_vert;
    // Later quads have greater depth, so greater-or-equal lets a quad pass over what came before
    // and fail under an occluder with a later place. A quad at place 5 is drawn at 5.5: it passes
    // over its own depth copy at 5 but fails where place 9 has been written.
    constexpr VkCompareOp kGe = VK_COMPARE_OP_GREATER_OR_EQUAL;
    const bool dc = depth_clamp_;
    // Row i becomes `pipelines_[i]`, so moving a row changes which state an index selects. Rows
    // three to five share the late fragment program and differ in writing depth and colour, depth
    // only or colour only. They alone use depth clamping, if the device has it: depths outside
    // 0..1 are then limited instead of clipped away.
    const PipelineDesc descs[kPipelines] = {
        {&quad_vert, &quad_frag, 0, true, Blend::off, Depth::test, kGe, false, true, false},
        {&quad_vert, &quad_frag, 0, true, Blend::alpha, Depth::test, kGe, false, true, false},
        {&quad_vert, &quad_late_frag, 0, true, Blend::off, Depth::test, kGe, true, true, dc},
        {&quad_vert, &quad_late_frag, 0, true, Blend::off, Depth::test, kGe, true, false, dc},
        {&quad_vert, &quad_late_frag, 0, true, Blend::off, Depth::test, kGe, false, true, dc},
        {&quad_vert, &quad_frag, 0, true, Blend::off, Depth::test, VK_COMPARE_OP_LESS_OR_EQUAL,
         false, true, false},
        {&quad_vert, &edge_frag, 0, true, Blend::off, Depth::test, VK_COMPARE_OP_ALWAYS, true,
         false, false},
        {&quad_vert, &edge_frag, 0, true, Blend::off, Depth::test, VK_COMPARE_OP_GREATER, true,
         false, false},
        {&quad_vert, &spirv::shadow_mask_frag, 1, true, Blend::off, Depth::none, kGe, false, true,
         false},
        {&fullscreen_vert, &spirv::darken_frag, 0, false, Blend::alpha, Depth::off, kGe, false,
         true, false},
        {&fullscreen_vert, &spirv::blur_frag, 1, false, Blend::off, Depth::none, kGe, false, true,
         false},
        {&fullscreen_vert, &spirv::overlay_frag, 0, false, Blend::off, Depth::off, kGe, false, true,
         false},
        {&fullscreen_vert, &spirv::present_frag, 2, false, Blend::off, Depth::none, kGe, false,
         true, false},
        {&quad_vert, &spirv::quad_plain_frag, 0, true, Blend::off, Depth::test, kGe, false, true,
         false},
    };

    // One `GpuQuad` is read per instance rather than per vertex, so the four corners of a strip
    // all see the same record and the vertex shader has to tell them apart by vertex index.
    const VkVertexInputBindingDescription binding{0, sizeof(GpuQuad),
                                                  VK_VERTEX_INPUT_RATE_INSTANCE};
    // Six blocks of 16 bytes at offsets 0 to 80 cover 96 bytes of a record, and they must match
    // the field layout of `GpuQuad`. Location 4 is the integer block: as UINT its bit fields reach
    // the shader unconverted.
    const VkVertexInputAttributeDescription attributes[6] = {
        {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},  {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16},
        {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 32}, {3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 48},
        {4, 0, VK_FORMAT_R32G32B32A32_UINT, 64},   {5, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 80}};
    auto ia = vk_struct<VkPipelineInputAssemblyStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    auto vp = vk_struct<VkPipelineViewportStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    vp.viewportCount = vp.scissorCount = 1;
    auto ms = vk_struct<VkPipelineMultisampleStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Viewport and scissor are set while recording, so a new internal scale, margin or window size
    // needs no new pipelines.
    const VkDynamicState dynamic[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    auto ds = vk_struct<VkPipelineDynamicStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    ds.dynamicStateCount = 2;
    ds.pDynamicStates = dynamic;
    const VkRenderPass passes[3] = {page_pass_, mask_pass_, swap_pass_};

    VkResult result = VK_SUCCESS;
    for (int i = 0; i < kPipelines && result == VK_SUCCESS; ++i) {
        const PipelineDesc& d = descs[i];
        VkPipelineShaderStageCreateInfo stages[2] = {
            vk_struct<VkPipelineShaderStageCreateInfo>(
                VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO),
            vk_struct<VkPipelineShaderStageCreateInfo>(
                VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO)};
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = module_of(d.vert);
        stages[0].pName = "main";
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = module_of(d.frag);
        stages[1].pName = "main";
        auto vi = vk_struct<VkPipelineVertexInputStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
        if (d.quads) {
            vi.vertexBindingDescriptionCount = 1;
            vi.pVertexBindingDescriptions = &binding;
            vi.vertexAttributeDescriptionCount = 6;
            vi.pVertexAttributeDescriptions = attributes;
        }
        auto rs = vk_struct<VkPipelineRasterizationStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
        rs.polygonMode = VK_POLYGON_MODE_FILL;
        rs.cullMode = VK_CULL_MODE_NONE;
        rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
        rs.lineWidth = 1.0f;
        rs.depthClampEnable = d.clamp ? VK_TRUE : VK_FALSE;
        auto dss = vk_struct<VkPipelineDepthStencilStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
        // Vulkan writes depth only while the depth test is enabled. A row that must write in every
        // case therefore uses the test with ALWAYS instead of switching it off.
        dss.depthTestEnable = d.depth == Depth::test ? VK_TRUE : VK_FALSE;
        dss.depthWriteEnable = d.depth_write ? VK_TRUE : VK_FALSE;
        dss.depthCompareOp = d.compare;
        dss.maxDepthBounds = 1.0f;
        VkPipelineColorBlendAttachmentState att{};
        // A mask of 0 gives the depth-only rows: their fragments can change depth but leave the
        // page's colour as it is.
        att.colorWriteMask = d.colour_write ? (VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                               VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT)
                                            : 0;
        if (d.blend == Blend::alpha) {
            // Colour is mixed by the source's alpha: 0.8 at alpha 0.25 over 0.4 gives 0.2 + 0.3 =
            // 0.5. The alpha factors 0 and 1 keep the alpha already in the page, so blended
            // drawing does not make it see-through.
            att.blendEnable = VK_TRUE;
            att.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
            att.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            att.colorBlendOp = VK_BLEND_OP_ADD;
            att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
            att.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
            att.alphaBlendOp = VK_BLEND_OP_ADD;
        }
        auto cb = vk_struct<VkPipelineColorBlendStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
        cb.attachmentCount = 1;
        cb.pAttachments = &att;
        auto gpi = vk_struct<VkGraphicsPipelineCreateInfo>(
            VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
        gpi.stageCount = 2;
        gpi.pStages = stages;
        gpi.pVertexInputState = &vi;
        gpi.pInputAssemblyState = &ia;
        gpi.pViewportState = &vp;
        gpi.pRasterizationState = &rs;
        gpi.pMultisampleState = &ms;
        // Only the page pass, number 0, has a depth attachment for this state to act on.
        gpi.pDepthStencilState = d.pass == 0 ? &dss : nullptr;
        gpi.pColorBlendState = &cb;
        gpi.pDynamicState = &ds;
        gpi.layout = pipeline_layout_;
        gpi.renderPass = passes[d.pass];
        // The module's own result was not kept, so this code stands for it and the failure is
        // reported like that of a pipeline.
        if (!stages[0].module || !stages[1].module) {
            result = VK_ERROR_INVALID_SHADER_NV;
        } else {
            result = VKC(vkCreateGraphicsPipelines, device_, VkPipelineCache{VK_NULL_HANDLE}, 1u,
                         static_cast<const VkGraphicsPipelineCreateInfo*>(&gpi), nullptr,
                         &pipelines_[i]);
            if (result != VK_SUCCESS) pipelines_[i] = VK_NULL_HANDLE;
        }
    }
    for (VkShaderModule m : shader) {
        if (m) VKC(vkDestroyShaderModule, device_, m, nullptr);
    }
    if (result != VK_SUCCESS) return fail(error, "vkCreateGraphicsPipelines", result);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Page targets

bool VkBackend::create_page_targets(std::string* error) {
    // Makes the images and framebuffers for the current geometry, clears them and points the
    // descriptor sets at them. On failure it leaves the finished part behind: `set_options`
    // removes it with `destroy_page_targets`, and after a failed `init` it is removed by
    // `release`.
    const int w = page_width(), h = page_height();
    constexpr VkImageUsageFlags kColour =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    constexpr VkImageUsageFlags kDepth =
        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    for (int p = 0; p < pages(); ++p) {
        if (!create_image(&page_colour_[p], w, h, VK_FORMAT_R8G8B8A8_UNORM, kColour, error) ||
            !create_image(&page_depth_[p], w, h, VK_FORMAT_D32_SFLOAT, kDepth, error,
                          VK_IMAGE_ASPECT_DEPTH_BIT))
            return false;
        const VkImageView views[2] = {page_colour_[p].view, page_depth_[p].view};
        if (!create_framebuffer(page_pass_, views, 2, w, h, &page_framebuffers_[p]))
            return fail(error, "framebuffer", VK_ERROR_INITIALIZATION_FAILED);
        // Depth is cleared to 0 below, so counting restarts at 1 to put the first quad above the
        // empty page. With `reserved` at 0 no reservation from the earlier pages can be used up.
        places_[p].counter = 1;
        places_[p].reserved = 0;
    }
    if (!create_image(&display_, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                          VK_IMAGE_USAGE_SAMPLED_BIT,
                      error))
        return false;
    // There are two masks because a pass cannot sample the image it renders into: one can be read
    // while the other is written.
    for (int i = 0; i < 2; ++i) {
        if (!create_image(&masks_[i], mask_width(), mask_height(), VK_FORMAT_R8_UNORM,
                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, error))
            return false;
        if (!create_framebuffer(mask_pass_, &masks_[i].view, 1, mask_width(), mask_height(),
                                &mask_framebuffers_[i]))
            return fail(error, "framebuffer (mask)", VK_ERROR_INITIALIZATION_FAILED);
    }

    begin_frame();
    const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
    const VkImageSubresourceRange colour_range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    const VkImageSubresourceRange depth_range{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    // Old contents are discarded, the image is cleared to opaque black and then left in the layout
    // the page pass and the samplers expect. The masks are not treated this way, since their own
    // pass clears them.
    auto clear_colour = [&](VkImage image) {
        image_barrier(image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                      VK_ACCESS_TRANSFER_WRITE_BIT);
        VKC(vkCmdClearColorImage, cmd_, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1u,
            &colour_range);
        image_barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_ACCESS_SHADER_READ_BIT);
    };
    clear_colour(display_.image);
    // Zero lies below all places, which start at 1, so with the greater-or-equal test nothing is
    // rejected on a fresh page.
    const VkClearDepthStencilValue zero{0.0f, 0};
    for (int p = 0; p < pages(); ++p) {
        clear_colour(page_colour_[p].image);
        image_barrier(page_depth_[p].image, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_IMAGE_ASPECT_DEPTH_BIT);
        vkCmdClearDepthStencilImage(cmd_, page_depth_[p].image,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &depth_range);
        image_barrier(page_depth_[p].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT,
                      VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                          VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                      VK_IMAGE_ASPECT_DEPTH_BIT);
    }
    // The new images are in their resting layouts only once this work has run. On failure the text
    // in `lost_` is passed on as the reason.
    if (!submit_and_wait()) return *error = lost_, false;
    update_descriptors();
    // Set last, so that any earlier exit leaves it false; `set_options` then rebuilds even if the
    // geometry has not changed.
    targets_ok_ = true;
    return true;
}

// The GPU must be idle or finished with these images before the call. It can be used on partly
// made targets and more than once, as each handle is tested and reset.
void VkBackend::destroy_page_targets() {
    targets_ok_ = false;
    if (!device_) return;
    // Goes through all three page places instead of `pages()`. `set_options` has already stored
    // the new options by then, so after `interpolate` was switched off the smaller count would
    // miss the third page.
    for (int p = 0; p < 3; ++p) {
        if (page_framebuffers_[p])
            VKC(vkDestroyFramebuffer, device_, page_framebuffers_[p], nullptr);
        page_framebuffers_[p] = VK_NULL_HANDLE;
        destroy_image(&page_colour_[p]);
        destroy_image(&page_depth_[p]);
    }
    for (int i = 0; i < 2; ++i) {
        if (mask_framebuffers_[i])
            VKC(vkDestroyFramebuffer, device_, mask_framebuffers_[i], nullptr);
        mask_framebuffers_[i] = VK_NULL_HANDLE;
        destroy_image(&masks_[i]);
    }
    destroy_image(&display_);
}

// ---------------------------------------------------------------------------------------------
// Swapchain

bool VkBackend::create_swapchain(std::string* error) {
    if (!surface_) return true;  // headless: nothing to show into
    // The old images, views and semaphores may still be in use by submitted work, so the device
    // must finish before they are destroyed. The old swapchain also has to go first because it is
    // not handed over to the new one, and a window surface cannot serve two at once.
    VKC(vkDeviceWaitIdle, device_);
    destroy_swapchain();
    VkSurfaceCapabilitiesKHR caps;
    VkResult r = VKC(vkGetPhysicalDeviceSurfaceCapabilitiesKHR, physical_, surface_, &caps);
    if (r != VK_SUCCESS) return fail(error, "surface caps", r);
    const VkExtent2D extent = vk_choice::choose_extent(caps, window_width_, window_height_);
    // A swapchain cannot have an empty side. This counts as success without a swapchain:
    // `swapchain_` stays null, and the out-of-date flag keeps the request for a new one alive
    // until the window has a size again.
    if (extent.width == 0 || extent.height == 0) {
        swap_out_of_date_ = true;
        return true;
    }
    const std::vector<VkPresentModeKHR> modes =
        VK_LIST(VkPresentModeKHR, vkGetPhysicalDeviceSurfacePresentModesKHR, physical_, surface_);
    auto sci = vk_struct<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
    sci.surface = surface_;
    sci.minImageCount = vk_choice::choose_image_count(caps);
    sci.imageFormat = surface_format_.format;
    sci.imageColorSpace = surface_format_.colorSpace;
    sci.imageExtent = extent;
    sci.imageArrayLayers = 1;
    sci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    sci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    sci.preTransform = caps.currentTransform;
    sci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    sci.presentMode = vk_choice::choose_present_mode(options_.vsync, modes);
    sci.clipped = VK_TRUE;
    r = VKR(vkCreateSwapchainKHR, device_, &sci, nullptr, &swapchain_);
    if (r != VK_SUCCESS) {
        swapchain_ = VK_NULL_HANDLE;
        return fail(error, "vkCreateSwapchainKHR", r);
    }
    swap_extent_ = extent;
    present_mode_ = sci.presentMode;
    swap_images_ = VK_LIST(VkImage, vkGetSwapchainImagesKHR, device_, swapchain_);
    auto semi = vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    // Semaphore, view and framebuffer are appended in image order, so the index of an acquired
    // image selects all three. The semaphore goes with the image and not with the frame slot,
    // because the display may still be waiting on it until that image is acquired again.
    for (VkImage image : swap_images_) {
        VkSemaphore s = VK_NULL_HANDLE;
        r = VKC(vkCreateSemaphore, device_, &semi, nullptr, &s);
        if (r != VK_SUCCESS) return destroy_swapchain(), fail(error, "semaphore", r);
        // Stored as soon as it exists, so that `destroy_swapchain` also finds it if a later step
        // for the same image fails. The view is handled in the same way.
        render_finished_.push_back(s);
        auto vci = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vci.image = image;
        vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vci.format = surface_format_.format;
        vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        r = VKC(vkCreateImageView, device_, &vci, nullptr, &view);
        if (r != VK_SUCCESS) return destroy_swapchain(), fail(error, "swapchain view", r);
        swap_views_.push_back(view);
        VkFramebuffer fb = VK_NULL_HANDLE;
        if (!create_framebuffer(swap_pass_, &view, 1, static_cast<int>(extent.width),
                                static_cast<int>(extent.height), &fb))
            return destroy_swapchain(),
                   fail(error, "swapchain framebuffer", VK_ERROR_INITIALIZATION_FAILED);
        swap_framebuffers_.push_back(fb);
    }
    swap_out_of_date_ = false;
    return true;
}

// Needs an idle device. The images themselves are not destroyed, for they belong to the swapchain;
// the framebuffers go before the views they name, and the swapchain goes last.
void VkBackend::destroy_swapchain() {
    for (VkSemaphore s : render_finished_) VKC(vkDestroySemaphore, device_, s, nullptr);
    for (VkFramebuffer f : swap_framebuffers_) VKC(vkDestroyFramebuffer, device_, f, nullptr);
    for (VkImageView v : swap_views_) VKC(vkDestroyImageView, device_, v, nullptr);
    render_finished_.clear();
    swap_framebuffers_.clear();
    swap_views_.clear();
    swap_images_.clear();
    if (swapchain_) VKC(vkDestroySwapchainKHR, device_, swapchain_, nullptr);
    swapchain_ = VK_NULL_HANDLE;
}

// ---------------------------------------------------------------------------------------------
// Options, size, shut-down

void VkBackend::resize(int width, int height) {
    // Only records the size and marks the swapchain as out of date. A repeated report of the same
    // size is ignored and so does not cause a costly rebuild.
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (width == window_width_ && height == window_height_) return;
    window_width_ = width;
    window_height_ = height;
    swap_out_of_date_ = true;
}

// Stores the options first, then does the least work they call for: a full rebuild of the page
// targets, rewriting the sets for a changed filter, or just marking the swapchain for a changed
// vsync. The result is false whenever the wanted geometry could not be made, even if the previous
// one was restored.
bool VkBackend::set_options(const VideoOptions& options, std::string* error) {
    const VideoOptions previous = options_;
    VideoOptions next = options;
    next.scale = clamp_scale(options.scale);
    // Missing targets force a rebuild by themselves. The mask scale is compared rather than the
    // softness, so a new blur radius that leads to the same mask scale costs nothing here.
    const bool rebuild = !targets_ok_ || next.scale != options_.scale ||
                         next.margin != options_.margin || shadow_mask_scale(next) != mask_scale_ ||
                         next.interpolate != options_.interpolate;
    const bool smooth_changed = next.smooth_output != options_.smooth_output;
    const bool vsync_changed = next.vsync != options_.vsync;
    options_ = next;
    mask_scale_ = shadow_mask_scale(options_);
    // Without a usable device the options are merely kept, and that is not reported as a failure.
    if (!usable()) return true;
    // Commands already recorded may name the images and sets about to change.
    if ((rebuild || smooth_changed) && recording_) submit_and_wait();
    bool ok = true;
    // `lost_` is tested after the submission above, as that call can itself find the device lost;
    // rebuilding would then be pointless.
    if (rebuild && lost_.empty()) {
        VKC(vkDeviceWaitIdle, device_);
        destroy_page_targets();
        std::string why;
        if (!create_page_targets(&why)) {
            // No half-made targets; the pages of the previous geometry fitted before.
            if (recording_) submit_and_wait();
            // Also needed before the second attempt, which creates into the same members and would
            // otherwise overwrite handles that still own memory.
            destroy_page_targets();
            ok = false;
            if (error) *error = why;
            if (lost_.empty()) {
                // Only the geometry goes back. If scale 4 with vsync on was to become scale 8 with
                // vsync off and the pages did not fit, the back end continues with scale 4 and
                // vsync off.
                keep_page_geometry(&options_, previous);
                mask_scale_ = shadow_mask_scale(options_);
                if (!create_page_targets(&why)) {
                    if (recording_) submit_and_wait();
                    destroy_page_targets();
                    // The previous pages cannot be made either, so there is nothing left to draw
                    // into; the second reason is recorded for `lost`, while `error` keeps the
                    // first.
                    lose(why);
                }
            }
        }
    } else if (smooth_changed && lost_.empty()) {
        // Not needed after a rebuild, because `create_page_targets` ends with the same update.
        update_descriptors();
    }
    // The present mode is fixed when a swapchain is created, so a change of vsync takes effect
    // only with a new one.
    if (vsync_changed) swap_out_of_date_ = true;
    return ok;
}

bool VkBackend::set_overlay_callback(std::function<void()>&& callback) {
    // Empties the caller's object and destroys what it captured at once, so nothing held by the
    // callable lives on in this back end.
    callback = nullptr;
    return false;
}

void VkBackend::swap_times(double* start, double* end) {
    // No swap is timed here, so both times read 0; either pointer may be null.
    if (start) *start = 0.0;
    if (end) *end = 0.0;
}

void VkBackend::shutdown() {
    release();
}

// Shared by `shutdown` and the destructor. Handles are tested before use and reset afterwards, so
// it copes with an `init` that stopped halfway and with being called twice.
void VkBackend::release() {
    if (device_) {
        // Nothing may be destroyed while the GPU still works with it. Commands recorded but not
        // submitted are simply abandoned by clearing `recording_`.
        VKC(vkDeviceWaitIdle, device_);
        recording_ = false;
        destroy_swapchain();
        destroy_page_targets();
        for (GpuImage* image : {&texture_ram_, &palette_, &overlay_, &repl_array_, &ref_array_})
            destroy_image(image);
        for (HostBuffer& ring : rings_) destroy_buffer(&ring);
        for (VkSampler* s : {&nearest_, &trilinear_, &linear_}) {
            if (*s) VKC(vkDestroySampler, device_, *s, nullptr);
            *s = VK_NULL_HANDLE;
        }
        for (VkPipeline& p : pipelines_) {
            if (p) VKC(vkDestroyPipeline, device_, p, nullptr);
            p = VK_NULL_HANDLE;
        }
        if (mask_pass_) VKC(vkDestroyRenderPass, device_, mask_pass_, nullptr);
        if (pipeline_layout_) VKC(vkDestroyPipelineLayout, device_, pipeline_layout_, nullptr);
        if (descriptor_pool_) VKC(vkDestroyDescriptorPool, device_, descriptor_pool_, nullptr);
        if (set_layout_) VKC(vkDestroyDescriptorSetLayout, device_, set_layout_, nullptr);
        if (page_pass_) VKC(vkDestroyRenderPass, device_, page_pass_, nullptr);
        if (swap_pass_) VKC(vkDestroyRenderPass, device_, swap_pass_, nullptr);
        mask_pass_ = page_pass_ = swap_pass_ = VK_NULL_HANDLE;
        pipeline_layout_ = VK_NULL_HANDLE;
        descriptor_pool_ = VK_NULL_HANDLE;
        set_layout_ = VK_NULL_HANDLE;
        // The pool's destruction has freed these sets, so the handles only need to be forgotten.
        // The command buffers below are freed by their pool in the same way.
        quad_set_ = overlay_set_ = present_set_ = mask_sets_[0] = mask_sets_[1] = VK_NULL_HANDLE;
        for (VkSemaphore& s : image_available_) {
            if (s) VKC(vkDestroySemaphore, device_, s, nullptr);
            s = VK_NULL_HANDLE;
        }
        if (query_pool_) VKC(vkDestroyQueryPool, device_, query_pool_, nullptr);
        query_pool_ = VK_NULL_HANDLE;
        for (VkFence& f : fences_) {
            if (f) VKC(vkDestroyFence, device_, f, nullptr);
            f = VK_NULL_HANDLE;
        }
        if (command_pool_) VKC(vkDestroyCommandPool, device_, command_pool_, nullptr);
        command_pool_ = VK_NULL_HANDLE;
        command_buffers_[0] = command_buffers_[1] = cmd_ = VK_NULL_HANDLE;
        fence_ = VK_NULL_HANDLE;
        submitted_[0] = submitted_[1] = false;
        // The device goes after everything created from it, since its children cannot be destroyed
        // without it.
        VKC(vkDestroyDevice, device_, nullptr);
        device_ = VK_NULL_HANDLE;
        queue_ = VK_NULL_HANDLE;
    }
    // Outside the device block, because surface and instance may exist although no device was
    // made. The surface must outlive its swapchain and be gone before the instance.
    if (surface_) VKC(vkDestroySurfaceKHR, instance_, surface_, nullptr);
    surface_ = VK_NULL_HANDLE;
    if (instance_) VKC(vkDestroyInstance, instance_, nullptr);
    instance_ = VK_NULL_HANDLE;
}
