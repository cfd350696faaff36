#pragma once
// The feedback library, Loomstead: settings, report delivery, the outbox, rewards and the
// picture model. User interfaces include this one header.

#include "delivery/FeedbackDelivery.hpp"
#include "settings/FeedbackSettings.hpp"
#include "nudge/IdeaNudge.hpp"
#include "pictures/FeedbackPictures.hpp"
#include "platform/FeedbackPlatform.hpp"
