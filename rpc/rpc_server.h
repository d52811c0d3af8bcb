#pragma once
// In progress: the serving side of the call protocol.
