export { AutomationsScreen } from './AutomationsScreen';
