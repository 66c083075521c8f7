// Copyright (c) corvane developers.
//
// Umbrella header: every public type of corvane.

#ifndef CORVANE_CORVANE_H_
#define CORVANE_CORVANE_H_

#include "corvane/check_report.h"
#include "corvane/disk_usage.h"
#include "corvane/health_stats.h"
#include "corvane/key_cursor.h"
#include "corvane/metrics_sink.h"
#include "corvane/normalization_mode.h"
#include "corvane/options.h"
#include "corvane/put_options.h"
#include "corvane/read_cache_stats.h"
#include "corvane/store.h"
#include "corvane/store_report.h"
#include "corvane/stored_settings.h"
#include "corvane/tracer.h"

#endif  // CORVANE_CORVANE_H_
