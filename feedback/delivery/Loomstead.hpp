#pragma once
// The feedback library, Loomstead: settings, report delivery, the outbox, rewards and the
// picture model. User interfaces include this one header.

#include "delivery/FeedbackDelivery.hpp"
#include "delivery/FeedbackSettings.hpp"
#include "offers/IdeaNudge.hpp"
#include "pictures/FeedbackPictures.hpp"
#include "platform/FeedbackPlatform.hpp"
