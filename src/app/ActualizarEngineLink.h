// SPDX-License-Identifier: MIT
#pragma once

#include "ActualizarFrm.h"

// The window's engine: the suite's update engine reporting to the window.
std::unique_ptr<IActualizarEngine> CreateActualizarEngine(IActualizarView& view);
