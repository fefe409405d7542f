#pragma once

// The command groups. Each declares its commands on the group it is given;
// the entry's table of groups mounts them.

namespace CLI {
class App;
}  // namespace CLI

namespace rovial::cli {

void set_cert_commands(CLI::App& group);
void set_config_commands(CLI::App& group);
void set_topic_commands(CLI::App& group);
void set_node_commands(CLI::App& group);
void set_robot_commands(CLI::App& group);
void set_remote_commands(CLI::App& group);
void set_firmware_commands(CLI::App& group);
void set_doctor_commands(CLI::App& group);

}  // namespace rovial::cli
