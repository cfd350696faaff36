#pragma once
// The feedback library, Loomstead: settings, report delivery, the outbox, rewards and the
// picture model. User interfaces include this one header.

#include "delivery/delivery.hpp"
#include "nudge/nudge.hpp"
#include "pictures/pictures.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"
