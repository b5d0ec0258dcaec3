export { LocalMcpScreen } from './LocalMcpServers';
