#pragma once
// Controls on scripted devices and keys, driven frame by frame through map_inputs.

#include "board/zarn_unit.h"
#include "controls/controls.h"
#include "tests/kit/input/fake_input_backend.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

class ControlsFixture : public ::testing::Test {
protected:
    ControlsFixture() {
        auto backend = std::make_unique<kit::FakeInputBackend>();
        fake = backend.get();
        devices = std::make_unique<InputDevices>(std::move(backend));
        controls = std::make_unique<Controls>(&settings, devices.get());
    }

    /// Lists the scripted devices again.
    void refresh() { devices->init("", false); }

    /// One mapping with exactly these keys held (key names of the settings).
    CabinetInputs frame(std::initializer_list<const char*> held = {}, bool in_front = true) {
        fake->keys.fill(false);
        for (const char* k : held) fake->keys[std::size_t(key_code(k))] = true;
        CabinetInputs in;
        controls->map_inputs(&in, in_front);
        return in;
    }

    Settings settings;
    kit::FakeInputBackend* fake;
    std::unique_ptr<InputDevices> devices;
    std::unique_ptr<Controls> controls;
};
