/* The version of the VQF libraries and of these headers: MAJOR changes
 * when a function or a meaning changes so that a host must change with it,
 * MINOR when functions are added, PATCH otherwise. The build takes its
 * version from here.
 *
 * VQF_VERSION is MAJOR x 10000 + MINOR x 100 + PATCH; VqfEncoderVersion()
 * (vqfencoder.h) and VqfDecoderVersion() (vqfdec.h) give the value the
 * library a host runs with was built with, to compare with the header's
 * it was compiled against. */
#ifndef VQF_VQFVERSION_H
#define VQF_VQFVERSION_H

#define VQF_VERSION_MAJOR 1
#define VQF_VERSION_MINOR 0
#define VQF_VERSION_PATCH 0
#define VQF_VERSION (VQF_VERSION_MAJOR * 10000 + VQF_VERSION_MINOR * 100 + VQF_VERSION_PATCH)

/* "MAJOR.MINOR.PATCH", for the tools' --version and the trainer's record. */
#define VQF_VERSION_TEXT_(major, minor, patch) #major "." #minor "." #patch
#define VQF_VERSION_TEXT_OF_(major, minor, patch) VQF_VERSION_TEXT_(major, minor, patch)
#define VQF_VERSION_TEXT VQF_VERSION_TEXT_OF_(VQF_VERSION_MAJOR, VQF_VERSION_MINOR, VQF_VERSION_PATCH)

#endif
