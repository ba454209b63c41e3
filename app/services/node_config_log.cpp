/*
 * Defines the logging category that the prober writes its debug lines to.
 */
#include "node_config_log.h"

Q_LOGGING_CATEGORY(lcNodeConfig, "lumora.nodeconfig")
