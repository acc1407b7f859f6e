/* A frei0r filter that copies its input, for the benchmark: FFmpeg through
 * it costs what FFmpeg's frei0r filter costs around any plug-in (an output
 * frame, the calls), so that the Huevane plug-in's own share shows apart. */
#include <frei0r.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  size_t bytes;
} Instance;

int f0r_init(void) { return 1; }
void f0r_deinit(void) {}
void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  info->name = "passthrough";
  info->author = "The Huevane developers";
  info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
  info->color_model = F0R_COLOR_MODEL_RGBA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = 1;
  info->minor_version = 0;
  info->num_params = 0;
  info->explanation = "copies its input";
}
void f0r_get_param_info(f0r_param_info_t* info, int index) { (void)info, (void)index; }
f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  Instance* instance = malloc(sizeof *instance);
  if (instance) instance->bytes = (size_t)width * height * 4;
  return instance;
}
void f0r_destruct(f0r_instance_t instance) { free(instance); }
void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  (void)instance, (void)param, (void)index;
}
void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  (void)instance, (void)param, (void)index;
}
void f0r_update(f0r_instance_t instance, double time, const uint32_t* in, uint32_t* out) {
  (void)time;
  memcpy(out, in, ((Instance*)instance)->bytes);
}
