export { CustomizeScreen } from './CustomizeScreen';
