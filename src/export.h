// SPDX-License-Identifier: MIT
// Marks the four entry points as the only symbols the shared object exports.
#ifndef BGRM_EXPORT_H
#define BGRM_EXPORT_H

#define BGRM_EXPORT extern "C" __attribute__((visibility("default")))

#endif
