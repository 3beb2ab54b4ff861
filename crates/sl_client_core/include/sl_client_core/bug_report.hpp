#pragma once
// bug_report: the typed bug-report documents (draft, export, disclosed snapshot, sanitized
// diagnostics and the report context), their bounds and rules, their compact JSON form and their
// canonical admission from bytes. Pure values: no files, clocks, threads or network.
#include "sl_client_core/bug_report/canonical.hpp"
#include "sl_client_core/bug_report/context.hpp"
#include "sl_client_core/bug_report/diagnostics.hpp"
#include "sl_client_core/bug_report/draft.hpp"
#include "sl_client_core/bug_report/json.hpp"
#include "sl_client_core/bug_report/model.hpp"
#include "sl_client_core/bug_report/snapshot.hpp"
