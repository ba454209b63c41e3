#pragma once

#include <QLoggingCategory>

// How the client came to its node: the allocation, what each name resolved
// to, what each probe heard and the node chosen ("lumora.nodeconfig"; its
// debug lines are off by default).
Q_DECLARE_LOGGING_CATEGORY(lcNodeConfig)
