// Reading and writing image files through GEGL, keeping their channel
// layout, bit depth, colour space and the metadata GEGL carries.
#ifndef SHOCK_CLI_IMAGE_IO_HPP
#define SHOCK_CLI_IMAGE_IO_HPP

#include <mutex>
#include <string>
#include <vector>

typedef struct _GeglBuffer GeglBuffer;
typedef struct _GeglMetadataStore GeglMetadataStore;
typedef union _Babl Babl;

struct LoadedImage {
  int width = 0;
  int height = 0;
  int channels = 0;                  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  bool eight_bit = false;            // stored as 8-bit samples
  const Babl *file_format = nullptr; // the samples as the file stores them
  const Babl *work_format =
      nullptr; // perceptual u8 or float, same layout and space
  std::vector<unsigned char> bytes; // eight_bit: work_format samples
  std::vector<float> floats;        // otherwise: work_format samples
  GeglMetadataStore *metadata = nullptr;

  LoadedImage() = default;
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;
  ~LoadedImage();
};

// Held by whoever writes to standard error; saving holds it too, since it
// silences the warnings that libpng prints there about GEGL's PNG writer.
std::mutex &stderr_mutex();

void image_io_init();
void image_io_exit();

// The GEGL save operation for a file name's extension, or "" when there is
// none.
std::string saver_for(const std::string &path);
// The extensions that saver_for knows, for messages.
std::string known_extensions();

// Throws std::runtime_error with a message naming the file on failure.
void load_image(const std::string &path, LoadedImage &image);

// Writes to a temporary file beside the target and renames it over the
// target when complete; on failure nothing is left behind.
void save_image(const std::string &path, const LoadedImage &image);

#endif
